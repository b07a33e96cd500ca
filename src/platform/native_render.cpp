/*
 * Draws icons and one-line labels into the caller's RGBA buffers with FreeType, and formats short
 * dates with ICU. A glyph's outline is loaded at the wanted em, moved into place with y pointing
 * up, rasterised to grey coverage and then tinted by compose(); labels that need shaping go
 * through the toolkit's shaper instead. Faces, shaper and date formatter are kept per thread.
 * Within a thread a face's size and its glyph slot are shared state: set the size before loading,
 * and use an outline before the next load on that face.
 */
#include "platform/native_render.h"

#include "platform/native_fonts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ft2build.h>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/utf8.h>

namespace platform::native_render {
namespace {

    struct Symbol {
        std::string_view name;
        char32_t code_point;
        // Material's chevrons fill half of their em where the symbols they stand for fill most of it.
        double ink_scale = 1;
    };

    // The symbol names the widgets draw, as Material Icons code points.
    constexpr Symbol SYMBOLS[] = {
        { "heart.fill", 0xe87d },
        { "heart", 0xe87e },
        { "chevron.up", 0xe5ce, 1.6 },
        { "chevron.down", 0xe5cf, 1.6 },
        { "speaker.wave.3.fill", 0xe050 },
        { "play.fill", 0xe037 },
        { "pause.fill", 0xe034 },
        { "forward.end.fill", 0xe044 },
        { "backward.end.fill", 0xe045 },
        { "info", 0xe88e },
        { "multiply.circle.fill", 0xe5c9 },
        { "ellipsis", 0xe5d3 },
        { "music.note.list", 0xe03d },
        { "clock", 0xe8b5 },
        { "clock.fill", 0xe924 },
        { "play.circle", 0xe039 },
        { "play.circle.fill", 0xe038 },
        { "dot.radiowaves.left.and.right", 0xe51e },
    };

    // One FreeType library and its faces per thread, each face read once.
    class Faces {
    public:
        // If this leaves m_library null, get() yields null faces and rasterise() draws nothing.
        Faces() { FT_Init_FreeType(&m_library); }
        ~Faces()
        {
            // Faces go before the library, which would otherwise free them itself and leave these
            // handles dangling.
            for (auto& entry : m_entries)
                if (entry.face)
                    FT_Done_Face(entry.face);
            if (m_library)
                FT_Done_FreeType(m_library);
        }
        // A copy would release the same FreeType handles twice.
        Faces(const Faces&) = delete;
        Faces& operator=(const Faces&) = delete;

        // The returned face stays owned by this object and keeps whatever size its last user set.
        FT_Face get(const std::string& file, int index)
        {
            for (auto& entry : m_entries)
                if (entry.file == file && entry.index == index)
                    return entry.face;
            Entry entry { file, index, nullptr };
            // FreeType maps the file and reads from it for the life of the face: no copy on the heap.
            if (m_library && FT_New_Face(m_library, file.c_str(), index, &entry.face) != 0)
                entry.face = nullptr;
            // Failures are stored too, as a null face, so an unreadable file is not opened again
            // for each label.
            m_entries.push_back(std::move(entry));
            return m_entries.back().face;
        }

        // The fallback faces, found on first use.
        const std::vector<FT_Face>& fallbacks()
        {
            if (!m_fallbacks_found) {
                // A flag of its own, since an empty list is also a valid result and must not start
                // the search again.
                m_fallbacks_found = true;
                for (const auto& face : native_fonts::fallback_faces())
                    if (FT_Face f = get(face.file.string(), face.index))
                        m_fallbacks.push_back(f);
            }
            return m_fallbacks;
        }

        // Weights up to 0 map to 400, 1 to 500 and anything above to 600; weight_family() uses the
        // same steps, so shaped and plain labels agree.
        FT_Face ui(int weight)
        {
            const int index = weight <= 0 ? 0 : weight == 1 ? 1 : 2;
            if (!m_ui[index]) {
                static constexpr int WEIGHTS[] = { 400, 500, 600 };
                auto face = native_fonts::ui_face(WEIGHTS[index]);
                // The answer is cached as the file, a line break and the face index. "\n0" has an
                // empty file part and records that no face was found, so fontconfig is not asked
                // again.
                m_ui[index] = face ? face->file.string() + '\n' + std::to_string(face->index) : std::string("\n0");
            }
            const auto split = m_ui[index]->find('\n');
            const std::string file = m_ui[index]->substr(0, split);
            return file.empty() ? nullptr : get(file, std::atoi(m_ui[index]->c_str() + split + 1));
        }

        FT_Library library() const { return m_library; }

    private:
        struct Entry {
            std::string file;
            int index;
            FT_Face face;
        };
        FT_Library m_library = nullptr;
        std::vector<Entry> m_entries;
        std::optional<std::string> m_ui[3];
        std::vector<FT_Face> m_fallbacks;
        bool m_fallbacks_found = false;
    };

    Faces& faces()
    {
        // One instance per thread, because FreeType objects must not be used from two threads at
        // once without locking.
        thread_local Faces instance;
        return instance;
    }

    // FreeType's 26.6 fixed point counts 64ths of a pixel: 1.5 becomes 96.
    FT_Pos to_26_6(double v) { return static_cast<FT_Pos>(std::lround(v * 64.0)); }

    // Renders an outline into a grey bitmap of width × height whose bottom-left is (0, 0), y up.
    void rasterise(FT_Outline& outline, std::vector<std::uint8_t>& grey, std::size_t width, std::size_t height)
    {
        FT_Bitmap bitmap {};
        bitmap.rows = static_cast<unsigned>(height);
        bitmap.width = static_cast<unsigned>(width);
        // A positive pitch puts the top row first in memory, although the outline's y axis points
        // up.
        bitmap.pitch = static_cast<int>(width);
        bitmap.buffer = grey.data();
        bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        bitmap.num_grays = 256;
        // Nothing is cleared here: the buffer must arrive zeroed, and successive glyphs of a label
        // can share it. Parts of the outline beyond the bitmap are clipped.
        if (FT_Library library = faces().library())
            FT_Outline_Get_Bitmap(library, &outline, &bitmap);
    }

    // Writes colour and coverage × alpha; true when some pixel has ink.
    bool compose(const std::vector<std::uint8_t>& grey, std::uint8_t r, std::uint8_t g, std::uint8_t b,
        std::uint8_t alpha, std::uint8_t* rgba)
    {
        bool ink = false;
        for (std::size_t i = 0; i < grey.size(); ++i) {
            // Coverage 128 at alpha 128 gives 128 × 128 / 255 = 64.25, stored as 64. The colour is
            // not multiplied by it, so the output has straight alpha.
            const auto a = static_cast<std::uint8_t>(std::lrint(grey[i] * (alpha / 255.0)));
            rgba[i * 4] = r;
            rgba[i * 4 + 1] = g;
            rgba[i * 4 + 2] = b;
            rgba[i * 4 + 3] = a;
            ink |= a != 0;
        }
        return ink;
    }

    bool valid_utf8(const char* text, std::size_t length)
    {
        std::int32_t i = 0;
        const auto n = static_cast<std::int32_t>(length);
        while (i < n) {
            UChar32 c = 0;
            U8_NEXT(reinterpret_cast<const std::uint8_t*>(text), i, n, c);
            // U8_NEXT reports an ill-formed sequence as a negative value.
            if (c < 0)
                return false;
        }
        return true;
    }

    // Expects text that valid_utf8() has accepted; an ill-formed sequence would end up in the list
    // as a cast negative number.
    std::vector<char32_t> decode(const char* text)
    {
        std::vector<char32_t> out;
        std::int32_t i = 0;
        const auto n = static_cast<std::int32_t>(std::strlen(text));
        while (i < n) {
            UChar32 c = 0;
            U8_NEXT(reinterpret_cast<const std::uint8_t*>(text), i, n, c);
            out.push_back(static_cast<char32_t>(c));
        }
        return out;
    }

    // Unhinted advance in pixels at the face's current size.
    double advance(FT_Face face, char32_t c)
    {
        if (FT_Load_Char(face, c, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
            return 0;
        // linearHoriAdvance is 16.16 fixed point here, so 491520 means 7.5 pixels. Loading the
        // character also replaces the outline held in the face's glyph slot.
        return static_cast<double>(face->glyph->linearHoriAdvance) / 65536.0;
    }

    bool set_em(FT_Face face, double pixels)
    {
        // At 72 dpi a point equals a pixel, so the em can be passed as a point size; a width of 0
        // means the same as the height. The comparison also turns away NaN.
        return pixels > 0 && FT_Set_Char_Size(face, 0, to_26_6(pixels), 72, 72) == 0;
    }

    // The face that draws c at `em` pixels: the UI face, else the first fallback that has the glyph,
    // else the UI face's missing-glyph box.
    FT_Face face_for(FT_Face ui, char32_t c, double em)
    {
        if (FT_Get_Char_Index(ui, c) != 0)
            return ui;
        // The caller has already sized the UI face, but a fallback still has the size of its last
        // use, so it is set here before the face is returned.
        for (FT_Face face : faces().fallbacks())
            if (FT_Get_Char_Index(face, c) != 0 && set_em(face, em))
                return face;
        return ui;
    }

    // The shaper for labels in joined or right-to-left scripts and emoji, per thread.
    tk::shaping::Shaper* shaper()
    {
        // Built on the thread's first call. The label functions test the pointer and go on
        // character by character when it is null.
        thread_local std::shared_ptr<tk::shaping::Shaper> instance = native_fonts::make_shaper();
        return instance.get();
    }

    std::string_view weight_family(int weight)
    {
        return weight <= 0 ? tk::PROPORTIONAL : weight == 1 ? native_fonts::MEDIUM : native_fonts::SEMIBOLD;
    }

} // namespace

char32_t symbol_code_point(const char* name)
{
    // Comparing a string_view with a null pointer is undefined, so this check must come first. The
    // result 0 means an unknown name; no table row uses it.
    if (!name)
        return 0;
    for (const Symbol& symbol : SYMBOLS)
        if (symbol.name == name)
            return symbol.code_point;
    return 0;
}

const char* date_locale_from_environment(char* buf, std::size_t size)
{
    const char* value = nullptr;
    // The first variable that is set and not empty wins, so an empty LC_ALL does not hide LANG.
    for (const char* name : { "LC_ALL", "LC_TIME", "LANG" }) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    std::string locale = value ? value : "";
    // Drops the encoding and modifier: "de_DE.UTF-8" becomes "de_DE", and "C.UTF-8" becomes "C",
    // which the next test replaces.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX")
        locale = "en_US_POSIX";
    std::snprintf(buf, size, "%s", locale.c_str());
    return buf;
}

} // namespace platform::native_render

using namespace platform::native_render;

extern "C" bool sv_system_symbol_render(const char* name, int weight, bool allow_upscale, std::uint8_t r,
    std::uint8_t g, std::uint8_t b, std::uint8_t a, std::uint8_t* rgba, double point_size, double scale,
    std::size_t width, std::size_t height)
{
    // The negated comparison rejects a NaN point size as well as zero and negative ones. This and
    // the other early exits leave rgba untouched, whereas compose() at the end has written it even
    // when it returns false.
    if (!name || !rgba || width == 0 || height == 0 || !(point_size > 0))
        return false;
    const char32_t code_point = symbol_code_point(name);
    if (code_point == 0)
        return false;
    FT_Face face = faces().get(platform::native_fonts::MATERIAL_ICONS, 0);
    const double s = std::max(scale, 1.0);
    // An em of 1.2 × the point size makes the icons' 20-unit live area the point size.
    double ink_scale = 1;
    for (const Symbol& symbol : SYMBOLS)
        if (symbol.name == name)
            ink_scale = symbol.ink_scale;
    // A chevron at 10 points and scale 2 gets an em of 10 × 1.2 × 2 × 1.6 = 38.4 pixels.
    const double em = point_size * 1.2 * s * ink_scale;
    if (!face || !set_em(face, em) || FT_Load_Char(face, code_point, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0
        || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return false;
    FT_Outline& outline = face->glyph->outline;
    // Emboldening by a 24th of the em adds about one pixel at an em of 24. It comes before the box
    // is measured, so the fit below includes the added thickness.
    if (weight >= 2)
        FT_Outline_EmboldenXY(&outline, to_26_6(em / 24), to_26_6(em / 24));
    FT_BBox box;
    // The control box also encloses off-curve points, so it may exceed the ink but never cuts into
    // it.
    FT_Outline_Get_CBox(&outline, &box);
    const double w = (box.xMax - box.xMin) / 64.0;
    const double h = (box.yMax - box.yMin) / 64.0;
    if (w <= 0 || h <= 0)
        return false;
    // The tighter side decides: a 36 × 24 glyph in a 24 × 24 bitmap gets min(0.67, 1) = 0.67.
    // Without allow_upscale a small glyph keeps its size and is only centred.
    double f = std::min(static_cast<double>(width) / w, static_cast<double>(height) / h);
    if (f > 1 && !allow_upscale)
        f = 1;
    // Matrix entries are 16.16 fixed point, where 65536 stands for 1.
    FT_Matrix matrix { static_cast<FT_Fixed>(std::lround(f * 65536)), 0, 0,
        static_cast<FT_Fixed>(std::lround(f * 65536)) };
    FT_Outline_Transform(&outline, &matrix);
    // Scaling has moved the box's corner to xMin × f, so that is subtracted before adding half the
    // free space. With width 24, w 16, f 1 and a left edge at 2, the shift is 4 − 2 = 2 and the
    // ink spans 4 to 20.
    FT_Outline_Translate(&outline, to_26_6((static_cast<double>(width) - w * f) / 2 - box.xMin / 64.0 * f),
        to_26_6((static_cast<double>(height) - h * f) / 2 - box.yMin / 64.0 * f));
    std::vector<std::uint8_t> grey(width * height, 0);
    rasterise(outline, grey, width, height);
    return compose(grey, r, g, b, a, rgba);
}

extern "C" double sv_sidebar_text_width(const char* text, int weight, double font_size, double max_width)
{
    if (!text || !(max_width > 0) || !valid_utf8(text, std::strlen(text)))
        return 0;
    // Measured at the unscaled font size, while sv_sidebar_text_render() multiplies the size by
    // the scale; unhinted advances grow in proportion to the em.
    FT_Face face = faces().ui(weight);
    if (!face || !set_em(face, font_size))
        return 0;
    // Joined letters have other advances than the same characters taken singly, so the shaper's
    // layout supplies the width.
    if (tk::shaping::needs_shaping(text) && shaper())
        return std::min(max_width,
            std::ceil(shaper()->layout(weight_family(weight), text, static_cast<float>(font_size)).width + 1.0));
    double w = 0;
    for (char32_t c : decode(text))
        w += advance(face_for(face, c, font_size), c);
    // One spare pixel, then rounding up: 40.2 becomes 42, unless max_width is smaller.
    return std::min(max_width, std::ceil(w + 1));
}

extern "C" bool sv_sidebar_text_render(const char* text, int weight, std::uint8_t r, std::uint8_t g, std::uint8_t b,
    std::uint8_t alpha, std::uint8_t* rgba, std::size_t width, std::size_t height, double font_size, double scale)
{
    if (!text || !rgba || width == 0 || height == 0 || !valid_utf8(text, std::strlen(text)))
        return false;
    FT_Face face = faces().ui(weight);
    const double s = std::max(scale, 1.0);
    if (!face || !set_em(face, font_size * s))
        return false;
    const std::vector<char32_t> code_points = decode(text);
    // Each advance is measured once; the cut point follows from their running sum.
    std::vector<double> advances;
    advances.reserve(code_points.size());
    double total = 0;
    for (char32_t c : code_points) {
        advances.push_back(advance(face_for(face, c, font_size * s), c));
        total += advances.back();
    }
    std::size_t count = code_points.size();
    bool ellipsis = false;
    const double ellipsis_width = advance(face, U'\u2026');
    // With advances of 10, 10, 10, 10, an ellipsis of 8 and a width of 35, two characters stay: 10
    // + 10 + 8 fits, and a third would need 38. If not even the first fits, the ellipsis is drawn
    // alone.
    if (total > static_cast<double>(width)) {
        ellipsis = true;
        double run = 0;
        count = 0;
        while (count < advances.size() && run + advances[count] + ellipsis_width <= static_cast<double>(width))
            run += advances[count++];
    }
    const double ascender = face->size->metrics.ascender / 64.0;
    const double descender = face->size->metrics.descender / 64.0;
    // The descender is negative, so the subtraction adds the two parts. For height 20, ascender 12
    // and descender −4, line is 16, top 2 and baseline_up 6. A line taller than the bitmap starts
    // at its top edge and loses its lower part.
    const double line = std::min(ascender - descender, static_cast<double>(height));
    const double top = (static_cast<double>(height) - line) / 2;
    const double baseline_up = static_cast<double>(height) - (top + ascender); // y-up from the bottom
    if (tk::shaping::needs_shaping(text) && shaper()) {
        // Shaped and in display order; cut at a cluster boundary with "…" in the text's direction.
        const float em = static_cast<float>(font_size * s);
        const std::string_view family = weight_family(weight);
        const tk::shaping::Line shaped = shaper()->layout_fitted(family, text, em, static_cast<float>(width));
        // render() is given the baseline as a distance from the top, unlike baseline_up, which the
        // FreeType path uses.
        const tk::shaping::Bitmap bitmap = shaper()->render(shaped, em, IM_COL32(r, g, b, alpha),
            static_cast<int>(width), static_cast<int>(height), 0, static_cast<float>(top + ascender));
        // The copy below trusts the bitmap's own size, so any other size has to stop here before
        // it overruns rgba.
        if (bitmap.rgba.size() != width * height * 4)
            return false;
        std::memcpy(rgba, bitmap.rgba.data(), bitmap.rgba.size());
        return bitmap.ink;
    }

    std::vector<std::uint8_t> grey(width * height, 0);
    double pen = 0;
    const auto draw = [&](char32_t c, double adv) {
        // Same character and em as in the measuring loop, so the same face is chosen and its
        // stored advance fits.
        FT_Face glyph_face = face_for(face, c, font_size * s);
        if (FT_Load_Char(glyph_face, c, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0
            && glyph_face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            FT_Outline_Translate(&glyph_face->glyph->outline, to_26_6(pen), to_26_6(baseline_up));
            rasterise(glyph_face->glyph->outline, grey, width, height);
        }
        // The pen moves even when no outline was drawn, which keeps the following characters at
        // their measured places.
        pen += adv;
    };
    for (std::size_t i = 0; i < count; ++i)
        draw(code_points[i], advances[i]);
    if (ellipsis)
        draw(U'\u2026', ellipsis_width);
    return compose(grey, r, g, b, alpha, rgba);
}

extern "C" void sorvane_short_date(int year, int month, int day, char* buf, std::size_t size)
{
    if (!buf || size == 0)
        return;
    // Every failure below returns with an empty string in buf.
    buf[0] = '\0';
    char name[64];
    date_locale_from_environment(name, sizeof(name));

    struct Cache {
        std::string locale;
        std::unique_ptr<icu::SimpleDateFormat> formatter;
    };
    thread_local Cache cache;
    // The environment is read on each call, so a changed locale rebuilds the formatter. It is
    // dropped before the rebuild and stored only once complete; after a failure the next call
    // therefore tries again.
    if (!cache.formatter || cache.locale != name) {
        cache.formatter.reset();
        cache.locale = name;
        UErrorCode status = U_ZERO_ERROR;
        // Gregorian years and Latin digits whatever the locale's default (the atlas has no others).
        const icu::Locale locale(std::string(name).append("@calendar=gregorian;numbers=latn").c_str());
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status))
            return;
        // The skeleton names only the fields wanted; the generator picks their order and
        // separators for the locale.
        const icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString("yyMd"), status);
        if (U_FAILURE(status))
            return;
        std::string pattern;
        best.toUTF8String(pattern);
        // Forces a two-digit year whatever the locale's pattern has: "dd.MM.yyyy" becomes
        // "dd.MM.yy".
        pattern = std::regex_replace(pattern, std::regex("y+"), "yy");
        auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), locale, status);
        if (U_FAILURE(status))
            return;
        // The formatter takes ownership of the zone. It must match the calendar's zone below, or
        // the printed day could shift.
        formatter->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
        cache.formatter = std::move(formatter);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone("GMT"), status);
    if (U_FAILURE(status))
        return;
    // A new calendar holds the current time; clearing it removes leftovers such as the
    // milliseconds.
    calendar.clear();
    // ICU counts months from 0, so March is passed as 2. The calendar is lenient by default: 31
    // April becomes 1 May instead of an error.
    calendar.set(year, month - 1, day, 12, 0, 0);
    const UDate date = calendar.getTime(status);
    if (U_FAILURE(status))
        return;
    icu::UnicodeString text;
    cache.formatter->format(date, text);
    std::string utf8;
    text.toUTF8String(utf8);
    // Text that is too long is cut to size − 1 bytes and still terminated.
    std::snprintf(buf, size, "%s", utf8.c_str());
}
