/*
 * Picks a decoder from the leading bytes, has it read the declared size and pass it with a memory
 * estimate through check_size, and only then sizes the pixel buffer and decodes. The artwork
 * functions at the end cap the input, choose the memory limit and prefix the decoder's failure
 * text; the thumbnail one then reduces the result. Calls share no state, and each codec handle
 * sits in a unique_ptr, so every early return releases it. The TIFF path also keeps a read
 * position and the first error text in a MemoryFile that its callbacks update.
 */
#include "jellyfin/images.h"

#include <fmt/format.h>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace jellyfin::images {

using library::DecodedImage;

namespace {

    // Values equal to a limit pass. The side checks come before the memory check on purpose: for
    // extreme 32-bit sides the caller's 64-bit product may have wrapped to a small number, and
    // such an image is then already refused by its width or height.
    util::Result<void> check_size(std::uint64_t width, std::uint64_t height, std::uint64_t needed, const Limits& limits)
    {
        if (width == 0 || height == 0)
            return util::fail(fmt::format("image has no pixels ({}×{})", width, height));
        if (width > limits.max_width)
            return util::fail(fmt::format("image width {} exceeds the limit of {}", width, limits.max_width));
        if (height > limits.max_height)
            return util::fail(fmt::format("image height {} exceeds the limit of {}", height, limits.max_height));
        if (needed > limits.max_bytes)
            return util::fail(
                fmt::format("image needs {} bytes, more than the limit of {} bytes", needed, limits.max_bytes));
        return {};
    }

    // ---- JPEG --------------------------------------------------------------------------------------

    // What the markers before the first scan say; TurboJPEG's header call does not tell these.
    struct JpegMarkers {
        bool progressive = false;
        bool adobe = false; // an APP14 "Adobe" segment: CMYK values are stored inverted
        int components = 3;
    };

    // Walks the marker segments and stops at the scan data, the end marker or the first byte that
    // is not a marker. Damaged or short input is no failure here: the defaults or whatever was
    // found so far are returned, and TurboJPEG reports the damage itself. The start at 2 skips the
    // start-of-image marker that sniff has matched.
    JpegMarkers scan_jpeg_markers(std::span<const std::uint8_t> data)
    {
        JpegMarkers found;
        std::size_t i = 2;
        while (i + 4 <= data.size()) {
            if (data[i] != 0xFF)
                break;
            std::uint8_t marker = data[i + 1];
            // Any number of 0xFF fill bytes may precede a marker code, so only one byte is skipped
            // and the next is tried as the code.
            if (marker == 0xFF) {
                ++i;
                continue;
            }
            // These markers stand alone without a length field; reading one would take the
            // following bytes for a length and lose the segment chain.
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
                i += 2;
                continue;
            }
            if (marker == 0xD9 || marker == 0xDA)
                break;
            // The big-endian length counts its own two bytes but not the marker, so the next
            // segment starts at i + 2 + length: a segment at 2 with length 16 is followed by one
            // at 20. Even a length of 0 moves on by two, so the loop ends.
            std::size_t length = (std::size_t(data[i + 2]) << 8) | data[i + 3];
            std::size_t body = i + 4;
            // Length 7 is the two length bytes plus the five letters; the second bound keeps the
            // comparison inside the data when the file is cut short.
            if (marker == 0xEE && length >= 7 && body + 5 <= data.size()
                && std::memcmp(data.data() + body, "Adobe", 5) == 0)
                found.adobe = true;
            // 0xC4, 0xC8 and 0xCC lie in the same range but do not start a frame.
            bool is_sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (is_sof) {
                found.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
                // The frame body holds one byte of precision, two of height and two of width
                // before the component count, hence offset 5 and a minimum length of 2 + 6. A
                // count of 0 is raised to 1 so that the memory estimate never drops the
                // coefficient buffer.
                if (length >= 8 && body + 6 <= data.size())
                    found.components = std::max<int>(1, data[body + 5]);
            }
            i += 2 + length;
        }
        return found;
    }

    struct TjDeleter {
        void operator()(void* handle) const { tjDestroy(handle); }
    };

    util::Result<DecodedImage> decode_jpeg(std::span<const std::uint8_t> data, const Limits& limits)
    {
        std::unique_ptr<void, TjDeleter> handle(tjInitDecompress());
        if (!handle)
            return util::fail(fmt::format("JPEG decoder unavailable: {}", tjGetErrorStr2(nullptr)));
        auto* bytes = const_cast<unsigned char*>(data.data());
        auto size = static_cast<unsigned long>(data.size());
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        if (tjDecompressHeader3(handle.get(), bytes, size, &width, &height, &subsampling, &colorspace) != 0)
            return util::fail(fmt::format("JPEG: {}", tjGetErrorStr2(handle.get())));
        if (width <= 0 || height <= 0)
            return util::fail("JPEG: image has no pixels");
        auto markers = scan_jpeg_markers(data);
        std::uint64_t w = std::uint64_t(width), h = std::uint64_t(height);
        // A 1000×1000 baseline image counts 4,000,000 bytes. If it is progressive with three
        // components, each side is rounded up to 1008 and 1008 × 1008 × 3 × 2 = 6,096,384 bytes
        // are added. Each component is counted at full resolution, even where the file stores its
        // colour planes reduced.
        std::uint64_t needed = w * h * 4;
        // A progressive file is decoded from a whole-image buffer of 16-bit coefficients.
        if (markers.progressive)
            needed += ((w + 15) / 16 * 16) * ((h + 15) / 16 * 16) * std::uint64_t(markers.components) * 2;
        if (auto ok = check_size(w, h, needed, limits); !ok)
            return tl::unexpected(ok.error());

        DecodedImage image;
        image.width = std::uint32_t(width);
        image.height = std::uint32_t(height);
        image.rgba.resize(w * h * 4);
        // TurboJPEG does not convert CMYK to RGB, so such files are fetched as raw CMYK and
        // converted below. Both layouts take four bytes per pixel, which lets the same buffer
        // serve.
        bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
        // Truncated data is only a warning to the JPEG library, which fills in the rest; stopping
        // on warnings turns it into a failure. The scan limit bounds the time a progressive file
        // with a huge number of scans can take.
        int flags = TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;
        if (tjDecompress2(handle.get(), bytes, size, image.rgba.data(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGBA,
                flags)
            != 0)
            return util::fail(fmt::format("JPEG: {}", tjGetErrorStr2(handle.get())));
        if (cmyk) {
            // Each colour is scaled by the black channel and rounded to nearest: c = 200 and k =
            // 128 give (25600 + 127) / 255 = 100. All four values are read before any is written,
            // because the result replaces them and alpha takes the place of k.
            for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
                unsigned c = image.rgba[i], m = image.rgba[i + 1], y = image.rgba[i + 2], k = image.rgba[i + 3];
                if (!markers.adobe) {
                    c = 255 - c;
                    m = 255 - m;
                    y = 255 - y;
                    k = 255 - k;
                }
                // Inverted form: 255 is no ink.
                image.rgba[i] = std::uint8_t((c * k + 127) / 255);
                image.rgba[i + 1] = std::uint8_t((m * k + 127) / 255);
                image.rgba[i + 2] = std::uint8_t((y * k + 127) / 255);
                image.rgba[i + 3] = 255;
            }
        }
        return image;
    }

    // ---- PNG ---------------------------------------------------------------------------------------

    struct SpngDeleter {
        void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
    };

    // Bounds for chunks libspng has to hold in memory, 8 MiB for one and 16 MiB for the stored
    // ones together. The estimate given to check_size covers the decoded pixels only.
    inline constexpr std::size_t PNG_CHUNK_LIMIT = 8u << 20;
    inline constexpr std::size_t PNG_CHUNK_CACHE_LIMIT = 16u << 20;

    // The libspng calls return 0 on success, so a nonzero rc goes straight to fail_with. The
    // limits are set before the buffer is read, so a side over the limit can already fail in
    // spng_get_ihdr with libspng's own text instead of the one from check_size.
    util::Result<DecodedImage> decode_png(std::span<const std::uint8_t> data, const Limits& limits)
    {
        std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
        if (!ctx)
            return util::fail("PNG decoder unavailable");
        auto fail_with = [](int code) { return util::fail(fmt::format("PNG: {}", spng_strerror(code))); };
        if (int rc = spng_set_image_limits(ctx.get(), limits.max_width, limits.max_height))
            return fail_with(rc);
        if (int rc = spng_set_chunk_limits(ctx.get(), PNG_CHUNK_LIMIT, PNG_CHUNK_CACHE_LIMIT))
            return fail_with(rc);
        if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size()))
            return fail_with(rc);
        spng_ihdr ihdr {};
        if (int rc = spng_get_ihdr(ctx.get(), &ihdr))
            return fail_with(rc);
        std::size_t needed = 0;
        if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &needed))
            return fail_with(rc);
        if (auto ok = check_size(ihdr.width, ihdr.height, needed, limits); !ok)
            return tl::unexpected(ok.error());
        DecodedImage image;
        image.width = ihdr.width;
        image.height = ihdr.height;
        image.rgba.resize(needed);
        // SPNG_DECODE_TRNS applies the tRNS chunk to alpha; without it, pixels that the chunk
        // marks transparent would come out opaque.
        if (int rc = spng_decode_image(ctx.get(), image.rgba.data(), needed, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
            return fail_with(rc);
        // The chunks after the image data, to the end: a file cut short there is broken too.
        if (int rc = spng_decode_chunks(ctx.get()))
            return fail_with(rc);
        return image;
    }

    // ---- TIFF --------------------------------------------------------------------------------------

    struct MemoryFile {
        std::span<const std::uint8_t> data;
        std::uint64_t position = 0;
        std::string error;
    };

    // Gives what is left when less than size remains, and 0 at or past the end. The position test
    // comes before the subtraction, which would otherwise wrap.
    tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size)
    {
        auto* file = static_cast<MemoryFile*>(handle);
        if (size <= 0 || file->position >= file->data.size())
            return 0;
        std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(size), file->data.size() - file->position);
        std::memcpy(buffer, file->data.data() + file->position, n);
        file->position += n;
        return tmsize_t(n);
    }

    tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }

    toff_t tiff_seek(thandle_t handle, toff_t offset, int whence)
    {
        auto* file = static_cast<MemoryFile*>(handle);
        std::uint64_t base = 0;
        if (whence == SEEK_CUR)
            base = file->position;
        else if (whence == SEEK_END)
            base = file->data.size();
        else if (whence != SEEK_SET)
            return toff_t(-1);
        // The offset is unsigned, so a negative one arrives as a huge number. From a base of 10,
        // an offset of -1 would wrap to 9; this test refuses it and leaves the position unchanged.
        // Seeking past the end is accepted, and the next read returns 0.
        if (offset > UINT64_MAX - base)
            return toff_t(-1);
        file->position = base + offset;
        return file->position;
    }

    // Nothing to release, since the bytes belong to the caller.
    int tiff_close(thandle_t) { return 0; }
    toff_t tiff_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->data.size(); }
    // Returning 0 says that mapping is not available, so libtiff uses the read and seek callbacks.
    int tiff_map(thandle_t, void**, toff_t*) { return 0; }
    void tiff_unmap(thandle_t, void*, toff_t) { }

    // Keeps the first message only, as later ones tend to be consequences of it. Text beyond 511
    // characters is cut.
    int tiff_error(TIFF*, void* user_data, const char* module, const char* format, va_list args)
    {
        auto* file = static_cast<MemoryFile*>(user_data);
        if (file->error.empty()) {
            char text[512];
            std::vsnprintf(text, sizeof text, format, args);
            file->error = module && *module ? fmt::format("{}: {}", module, text) : std::string(text);
        }
        return 1; // handled: nothing reaches libtiff's default handler (stderr)
    }

    // Warnings are dropped and do not fail the decode, unlike errors, which decode_tiff checks
    // even after a successful read.
    int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

    struct TiffCloser {
        void operator()(TIFF* tif) const { TIFFClose(tif); }
    };
    struct TiffOptionsFree {
        void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
    };

    util::Result<DecodedImage> decode_tiff(std::span<const std::uint8_t> data, const Limits& limits)
    {
        // Declared before the handle so that it is destroyed after it: TIFFClose still uses the
        // callbacks, which point to this object.
        MemoryFile file;
        file.data = data;
        auto tiff_failure = [&](std::string_view fallback) {
            return util::fail(fmt::format("TIFF: {}", file.error.empty() ? std::string(fallback) : file.error));
        };
        std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
        if (!options)
            return util::fail("TIFF decoder unavailable");
        // Limits one allocation at a time; several below the limit could still exceed it together,
        // which is why the total is checked separately further down.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(limits.max_bytes));
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &file);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &file);
        std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("artwork", "rm", &file, tiff_read, tiff_write,
            tiff_seek, tiff_close, tiff_size, tiff_map, tiff_unmap, options.get()));
        if (!tif)
            return tiff_failure("not a readable TIFF file");
        std::uint32_t width = 0, height = 0;
        if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
            return tiff_failure("image size missing");
        // libtiff 4.5 caps single allocations only: the total it needs beside our raster is counted
        // here, from the directory, before anything large is allocated. The RGBA reader holds one
        // strip or tile buffer and the strip offset and byte-count arrays.
        const bool tiled = TIFFIsTiled(tif.get()) != 0;
        const std::uint64_t chunk_bytes = tiled ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get());
        const std::uint64_t chunks = tiled ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
        // libtiff returns 0 when the size calculation overflows. Images with a zero side are let
        // through here so that check_size reports them as having no pixels.
        if (chunk_bytes == 0 && width > 0 && height > 0)
            return tiff_failure("strip size out of range");
        // The 16 bytes per strip or tile are an 8-byte offset and an 8-byte count. A 1000×1000 RGB
        // image in ten strips of 100 rows needs 4,000,000 + 300,000 + 160 = 4,300,160 bytes.
        const std::uint64_t needed = std::uint64_t(width) * height * 4 + chunk_bytes + chunks * 16;
        if (auto ok = check_size(width, height, needed, limits); !ok)
            return tl::unexpected(ok.error());
        char reason[1024] = {};
        if (!TIFFRGBAImageOK(tif.get(), reason))
            return util::fail(fmt::format("TIFF: {}", reason));
        DecodedImage image;
        image.width = width;
        image.height = height;
        image.rgba.resize(std::size_t(width) * height * 4);
        // libtiff fills 32-bit values 0xAABBGGRR, premultiplied; they are turned into bytes in place.
        auto* raster = reinterpret_cast<std::uint32_t*>(image.rgba.data());
        // Asks for the top row first, as DecodedImage expects; libtiff's plain RGBA call puts the
        // bottom row first. The final 1 makes it stop at the first error instead of carrying on
        // with missing parts.
        if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 1))
            return tiff_failure("could not read the image");
        // An error can be recorded although the call reported success; the pixels may then be
        // incomplete, so the image is refused. The fallback text is not used because the recorded
        // one is not empty.
        if (!file.error.empty())
            return tiff_failure("");
        // Divides the premultiplied colour by alpha, rounding to nearest: r = 64 at a = 128 gives
        // (16320 + 64) / 128 = 128. The cap at 255 handles colour larger than its alpha. The value
        // is copied out before its four bytes are overwritten, and the shifts give the right
        // channel order on either byte order.
        for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
            std::uint32_t value;
            std::memcpy(&value, image.rgba.data() + i, 4);
            unsigned r = value & 0xFF, g = (value >> 8) & 0xFF, b = (value >> 16) & 0xFF, a = value >> 24;
            if (a == 0) {
                r = g = b = 0;
            } else if (a < 255) {
                r = std::min(255u, (r * 255 + a / 2) / a);
                g = std::min(255u, (g * 255 + a / 2) / a);
                b = std::min(255u, (b * 255 + a / 2) / a);
            }
            image.rgba[i] = std::uint8_t(r);
            image.rgba[i + 1] = std::uint8_t(g);
            image.rgba[i + 2] = std::uint8_t(b);
            image.rgba[i + 3] = std::uint8_t(a);
        }
        return image;
    }

} // namespace

// Input shorter than a signature cannot match it, so empty input gives Unknown. TIFF has four
// signatures: 42 for the classic form and 43 for BigTIFF, each in little-endian and big-endian
// order.
Format sniff(std::span<const std::uint8_t> bytes)
{
    auto starts = [&](std::initializer_list<std::uint8_t> magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    if (starts({ 0xFF, 0xD8, 0xFF }))
        return Format::Jpeg;
    if (starts({ 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A }))
        return Format::Png;
    if (starts({ 'I', 'I', 42, 0 }) || starts({ 'M', 'M', 0, 42 }) || starts({ 'I', 'I', 43, 0 })
        || starts({ 'M', 'M', 0, 43 }))
        return Format::Tiff;
    return Format::Unknown;
}

util::Result<DecodedImage> decode(std::span<const std::uint8_t> bytes, const Limits& limits)
{
    switch (sniff(bytes)) {
    case Format::Jpeg:
        return decode_jpeg(bytes, limits);
    case Format::Png:
        return decode_png(bytes, limits);
    case Format::Tiff:
        return decode_tiff(bytes, limits);
    case Format::Unknown:
        break;
    }
    return util::fail(bytes.empty() ? "no image data" : "unrecognised image format");
}

// With a box of 96, 1000×333 becomes 96×32: the short side is (2 × 333 × 96 + 1000) / 2000 = 32. A
// 1×5000 strip would round to a width of 0 and is held at 1. The early return also keeps longest
// above zero for the division.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box)
{
    if (width <= box && height <= box)
        return { width, height };
    std::uint64_t longest = std::max(width, height);
    // round(side × box ÷ longest), halves up, in integers.
    auto side = [&](std::uint64_t s) {
        return std::uint32_t(std::max<std::uint64_t>(1, (2 * s * box + longest) / (2 * longest)));
    };
    return { side(width), side(height) };
}

DecodedImage scale_down(const DecodedImage& image, std::uint32_t width, std::uint32_t height)
{
    width = std::clamp<std::uint32_t>(width, 1, std::max<std::uint32_t>(image.width, 1));
    height = std::clamp<std::uint32_t>(height, 1, std::max<std::uint32_t>(image.height, 1));
    if (width == image.width && height == image.height)
        return image;
    DecodedImage out;
    out.width = width;
    out.height = height;
    out.rgba.resize(std::size_t(width) * height * 4);
    const std::uint64_t sw = image.width, sh = image.height;
    for (std::uint64_t oy = 0; oy < height; ++oy) {
        // Integer bounds split the source rows without gaps or overlap: 10 rows onto 3 give 0–3,
        // 3–6 and 6–10, the end excluded. Columns are split the same way.
        std::uint64_t y0 = oy * sh / height;
        std::uint64_t y1 = std::max(y0 + 1, (oy + 1) * sh / height);
        for (std::uint64_t ox = 0; ox < width; ++ox) {
            std::uint64_t x0 = ox * sw / width;
            std::uint64_t x1 = std::max(x0 + 1, (ox + 1) * sw / width);
            // 64 bits are needed: averaging 8192×8192 pixels into one can add up to about 4.4 ×
            // 10^12.
            std::uint64_t sum[4] = { 0, 0, 0, 0 };
            for (std::uint64_t y = y0; y < y1; ++y) {
                const std::uint8_t* p = image.rgba.data() + (y * sw + x0) * 4;
                for (std::uint64_t x = x0; x < x1; ++x, p += 4) {
                    sum[0] += std::uint64_t(p[0]) * p[3];
                    sum[1] += std::uint64_t(p[1]) * p[3];
                    sum[2] += std::uint64_t(p[2]) * p[3];
                    sum[3] += p[3];
                }
            }
            std::uint64_t count = (y1 - y0) * (x1 - x0);
            std::uint8_t* q = out.rgba.data() + (oy * width + ox) * 4;
            // Colour is divided by the alpha sum, alpha by the pixel count. One opaque red and one
            // fully transparent pixel give red 65025 / 255 = 255 and alpha (255 + 1) / 2 = 128, so
            // the red is not darkened. A zero alpha sum gives black instead of a division by zero.
            for (int c = 0; c < 3; ++c)
                q[c] = sum[3] ? std::uint8_t((sum[c] + sum[3] / 2) / sum[3]) : 0;
            q[3] = std::uint8_t((sum[3] + count / 2) / count);
        }
    }
    return out;
}

} // namespace jellyfin::images

namespace jellyfin::library {

namespace {

    // The input size is checked before any decoder runs, and that failure carries no "Invalid
    // artwork" prefix. Only the memory limit is replaced; the side limits keep their defaults.
    util::Result<DecodedImage> decode_within(std::span<const std::uint8_t> bytes, std::uint64_t memory)
    {
        if (bytes.size() > ARTWORK_LIMIT)
            return util::fail("Artwork exceeds the cache item limit");
        images::Limits limits;
        limits.max_bytes = memory;
        auto image = images::decode(bytes, limits);
        if (!image)
            return util::fail(fmt::format("Invalid artwork: {}", image.error().message));
        return image;
    }

} // namespace

// The memory limit applies to the full-size decode, not to the thumbnail: a 4000×3000 image needs
// 48,000,000 bytes and is refused here, while decode_artwork_full has room for it if no large work
// buffer is added.
util::Result<DecodedImage> decode_artwork(std::span<const std::uint8_t> bytes)
{
    auto image = decode_within(bytes, THUMBNAIL_MEMORY_LIMIT);
    if (!image)
        return image;
    auto [width, height] = images::fit_within(image->width, image->height, THUMBNAIL_SIDE);
    if (width == image->width && height == image->height)
        return image;
    return images::scale_down(*image, width, height);
}

util::Result<DecodedImage> decode_artwork_full(std::span<const std::uint8_t> bytes)
{
    return decode_within(bytes, FULL_IMAGE_MEMORY_LIMIT);
}

} // namespace jellyfin::library
