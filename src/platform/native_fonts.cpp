#include "platform/native_fonts.h"

#include "util/log.h"
#include "util/result.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <fstream>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>
#include <memory>
#include <vector>

namespace platform::native_fonts {
namespace {

    using Bytes = std::vector<std::uint8_t>;

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::native_fonts"); }

    // What the first frame draws: Basic Latin and Latin-1, the dashes, quotes, bullet and ellipsis of
    // General Punctuation, the arrows, ▸ ▾ and the check mark. Every other code point is added when
    // a text first needs it. ImGui keeps the pointer: static storage.
    const ImWchar START_RANGES[] = {
        0x0020,
        0x00FF,
        0x2010,
        0x2027,
        0x2190,
        0x2193,
        0x25B8,
        0x25B8,
        0x25BE,
        0x25BE,
        0x2713,
        0x2714,
        0,
    };

    // Baked from the start where the atlas cannot grow: Greek and Cyrillic.
    const ImWchar FIXED_ATLAS_RANGES[] = { 0x0370, 0x03FF, 0x0400, 0x052F, 0 };

    // The monospace face sets digits only (tooltips): Basic Latin and Latin-1 are plenty, and keep its
    // lookup tables short (they are as long as the highest code point baked).
    const ImWchar MONOSPACE_RANGES[] = { 0x0020, 0x00FF, 0 };

    // Merged under the UI face, in this order, from the start.
    constexpr const char* FALLBACK_FAMILIES[] = { "DejaVu Sans" };
    // Merged only once a drawn text needs a glyph that only it has: a CJK face is large and
    // merging it under every size costs seconds of start-up.
    constexpr const char* ON_DEMAND_FAMILIES[] = { "WenQuanYi Micro Hei" };
    // Tried by the shaper before those: faces made for the joined and right-to-left scripts.
    constexpr const char* SHAPING_FAMILIES[] = { "Noto Sans Arabic", "Noto Sans Hebrew" };
    constexpr const char* EMOJI_FAMILY = "Noto Color Emoji";

    const ImWchar* icon_ranges()
    {
        static const auto ranges = [] {
            std::array<ImWchar, ICON_CODE_POINTS.size() * 2 + 1> r {};
            for (std::size_t i = 0; i < ICON_CODE_POINTS.size(); ++i)
                r[i * 2] = r[i * 2 + 1] = static_cast<ImWchar>(ICON_CODE_POINTS[i]);
            return r;
        }();
        return ranges.data();
    }

    std::optional<Face> match(const char* family, int weight)
    {
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
        FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
        FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* found = FcFontMatch(nullptr, pattern, &result);
        FcPatternDestroy(pattern);
        if (!found)
            return std::nullopt;
        std::optional<Face> face;
        FcChar8* file = nullptr;
        FcChar8* name = nullptr;
        int index = 0;
        if (FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch) {
            FcPatternGetInteger(found, FC_INDEX, 0, &index);
            face = Face { reinterpret_cast<const char*>(file), index, "" };
            if (FcPatternGetString(found, FC_FAMILY, 0, &name) == FcResultMatch)
                face->family = reinterpret_cast<const char*>(name);
        }
        FcPatternDestroy(found);
        return face;
    }

    struct Read {
        std::shared_ptr<const Bytes> bytes;
        float em_ratio = 1; // (ascender − descender) / units per em
    };

    // Reads a face whole and checks that FreeType can open it: junk bytes would abort ImGui's builder.
    util::Result<Read> read_face(const std::filesystem::path& file, int index)
    {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        if (!in)
            return util::fail(fmt::format("cannot open {}", file.string()));
        const std::streamoff size = in.tellg();
        if (size <= 0)
            return util::fail(fmt::format("{} is empty", file.string()));
        // One read: a byte-wise copy of a face took longer than baking it.
        auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(size));
        in.seekg(0);
        if (!in.read(reinterpret_cast<char*>(bytes->data()), size))
            return util::fail(fmt::format("cannot read {}", file.string()));
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0)
            return util::fail("FreeType is unavailable");
        FT_Face face = nullptr;
        const FT_Error error
            = FT_New_Memory_Face(library, bytes->data(), static_cast<FT_Long>(bytes->size()), index, &face);
        float ratio = 1;
        if (face && error == 0 && face->units_per_EM > 0 && face->ascender - face->descender > 0)
            ratio = static_cast<float>(face->ascender - face->descender) / static_cast<float>(face->units_per_EM);
        if (face)
            FT_Done_Face(face);
        FT_Done_FreeType(library);
        if (error != 0)
            return util::fail(fmt::format("{} is not a readable font (FreeType error {})", file.string(), error));
        return Read { std::shared_ptr<const Bytes>(std::move(bytes)), ratio };
    }

    // A face the atlas is built from. Its bytes are read for a build and let go after it (the atlas
    // copies what it needs, and a later build reads the file again).
    struct Loaded {
        std::shared_ptr<const Bytes> bytes;
        int index = 0;
        std::string label;
        float em_ratio = 1;
        std::filesystem::path file;
    };

    // The face's bytes for a build; false (logged) when the file cannot be read any more.
    bool read_bytes(Loaded& face)
    {
        if (face.bytes)
            return true;
        auto read = read_face(face.file, face.index);
        if (!read) {
            logger()->warn("Could not read the font again: {}", read.error().message);
            return false;
        }
        face.bytes = std::move(read->bytes);
        return true;
    }

    ImFont* add(const Loaded& face, float size, float scale, const ImWchar* ranges, bool merge)
    {
        ImFontConfig config;
        // Every font of a face reads the face's own bytes. Not owned, ImGui would copy them into each
        // font (forty copies of the UI face and its fallback: half of the atlas's build time); owned,
        // it would free them at a Clear, so detach_faces takes them back after each Build.
        config.FontDataOwnedByAtlas = true;
        config.FontNo = face.index;
        config.MergeMode = merge;
        std::snprintf(config.Name, sizeof(config.Name), "%s, %gpt", face.label.c_str(), static_cast<double>(size));
        // ImGui sizes a face by ascender − descender; the point size is the em: bake at the size whose
        // em is `size` points.
        return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(face.bytes->data()),
            static_cast<int>(face.bytes->size()), size * face.em_ratio * scale, &config, ranges);
    }

    ImFont* add_default(float size, float scale)
    {
        ImFontConfig config;
        config.SizePixels = size * scale;
        return ImGui::GetIO().Fonts->AddFontDefault(&config);
    }

    std::optional<Loaded> load(const std::filesystem::path& file, int index)
    {
        auto bytes = read_face(file, index);
        if (!bytes) {
            logger()->debug("{}", bytes.error().message);
            return std::nullopt;
        }
        return Loaded { bytes->bytes, index, file.stem().string(), bytes->em_ratio, file };
    }

} // namespace

std::optional<Face> ui_face(int weight)
{
    if (!FcInit())
        return std::nullopt;
    // fontconfig always answers with something; only the family says whether Inter was found.
    if (auto inter = match("Inter", weight); inter && inter->family == "Inter")
        return inter;
    return match("sans-serif", weight);
}

namespace {

    struct Weight {
        std::string_view family;
        int weight;
    };
    constexpr Weight WEIGHTS[] = { { tk::PROPORTIONAL, 400 }, { MEDIUM, 500 }, { SEMIBOLD, 600 }, { BOLD, 700 } };

    // FreeType's view of the fallback chain, to tell which code points some face can add.
    class Coverage {
    public:
        Coverage() { FT_Init_FreeType(&m_library); }
        ~Coverage()
        {
            for (FT_Face face : m_faces)
                FT_Done_Face(face);
            if (m_library)
                FT_Done_FreeType(m_library);
        }
        Coverage(const Coverage&) = delete;
        Coverage& operator=(const Coverage&) = delete;

        // From the file: FreeType reads the character map from it, the bytes need not stay.
        void add(const Loaded& face)
        {
            FT_Face ft = nullptr;
            if (m_library && FT_New_Face(m_library, face.file.c_str(), face.index, &ft) == 0)
                m_faces.push_back(ft);
        }
        std::size_t size() const { return m_faces.size(); }
        // The index (in order of `add`) of the first face with the code point; −1 for none.
        int first_with(ImWchar c) const
        {
            for (std::size_t i = 0; i < m_faces.size(); ++i)
                if (FT_Get_Char_Index(m_faces[i], c) != 0)
                    return static_cast<int>(i);
            return -1;
        }

    private:
        FT_Library m_library = nullptr;
        std::vector<FT_Face> m_faces;
    };

    // Everything the atlas is built from, kept so that it can be built again with more glyphs.
    struct Setup {
        float scale = 1;
        std::optional<Loaded> faces[4];
        std::vector<Loaded> fallbacks; // merged under the UI faces, in order
        std::vector<Loaded> on_demand; // merged after them once needed
        std::size_t always_faces = 0; // faces of `coverage` before the on-demand ones
        bool atlas_grows = true; // else the first build is what the screen gets
        bool on_demand_loaded = false; // read on the first code point the other faces lack
        bool on_demand_needed = false;
        std::optional<Loaded> mono;
        std::optional<Loaded> icons;
        std::vector<ImWchar> extra; // code points added since the start, sorted
        ImVector<ImWchar> text_ranges; // what the UI fonts bake; ImGui keeps the pointer
        Coverage coverage;
    };

    void build_ranges(Setup& setup)
    {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(START_RANGES);
        if (!setup.atlas_grows)
            builder.AddRanges(FIXED_ATLAS_RANGES);
        for (ImWchar c : setup.extra)
            builder.AddChar(c);
        setup.text_ranges.clear();
        builder.BuildRanges(&setup.text_ranges);
    }

    void register_styles(tk::FontRegistry& fonts)
    {
        fonts.set_style(tk::TextRole::Small, std::string(tk::PROPORTIONAL), 11);
        fonts.set_style(tk::TextRole::Body, std::string(tk::PROPORTIONAL), 13);
        fonts.set_style(tk::TextRole::Monospace, std::string(tk::PROPORTIONAL), 12);
        fonts.set_style(tk::TextRole::Button, std::string(MEDIUM), 13);
        fonts.set_style(tk::TextRole::Heading, std::string(SEMIBOLD), 20);
        ImGui::GetIO().FontDefault = fonts.style(tk::TextRole::Body);
    }

    // The faces' bytes out of the atlas's fonts, before anything can free them as the atlas's own; the
    // data ImGui did copy (its default font) is freed: only Build reads it, and the next build adds the
    // fonts again from the bytes `Setup` keeps.
    void detach_faces(const Setup& setup)
    {
        std::vector<const void*> shared;
        const auto note = [&](const std::optional<Loaded>& face) {
            if (face && face->bytes)
                shared.push_back(face->bytes->data());
        };
        for (const auto& face : setup.faces)
            note(face);
        for (const auto* list : { &setup.fallbacks, &setup.on_demand })
            for (const Loaded& face : *list)
                note(face);
        note(setup.mono);
        note(setup.icons);
        for (ImFontConfig& config : ImGui::GetIO().Fonts->ConfigData) {
            if (!config.FontData)
                continue;
            const bool ours = std::find(shared.begin(), shared.end(), config.FontData) != shared.end();
            if (!ours && config.FontDataOwnedByAtlas)
                ImGui::MemFree(config.FontData);
            config.FontData = nullptr;
            config.FontDataSize = 0;
        }
    }

    void build_atlas(Setup& setup, tk::FontRegistry& fonts)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.Fonts->Clear();
        fonts.clear();
        io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
        build_ranges(setup);
        const ImWchar* ranges = setup.text_ranges.Data;
        const float scale = setup.scale;

        // A face whose file cannot be read any more is left out of this build.
        const auto readable = [](std::optional<Loaded>& face) { return face && read_bytes(*face); };
        for (int i = 0; i < 4; ++i) {
            const bool face = readable(setup.faces[i]);
            for (float size : UI_SIZES) {
                ImFont* font = nullptr;
                if (face) {
                    font = add(*setup.faces[i], size, scale, ranges, false);
                    for (Loaded& fallback : setup.fallbacks)
                        if (read_bytes(fallback))
                            add(fallback, size, scale, ranges, true);
                    if (setup.on_demand_needed)
                        for (Loaded& fallback : setup.on_demand)
                            if (read_bytes(fallback))
                                add(fallback, size, scale, ranges, true);
                } else {
                    font = add_default(size, scale);
                }
                fonts.add(std::string(WEIGHTS[i].family), size, font);
            }
        }
        if (readable(setup.mono))
            for (float size : MONOSPACE_SIZES)
                fonts.add(std::string(MONOSPACE), size, add(*setup.mono, size, scale, MONOSPACE_RANGES, false));
        if (readable(setup.icons))
            for (float size : ICON_SIZES)
                fonts.add(std::string(ICONS), size, add(*setup.icons, size, scale, icon_ranges(), false));

        fonts.images().add_rects(*io.Fonts);
        const bool built = io.Fonts->Build();
        detach_faces(setup);
        if (!built) {
            logger()->warn("Could not build the font atlas; using the toolkit's default font");
            io.Fonts->Clear();
            fonts.clear();
            io.Fonts->FontBuilderIO = nullptr;
            for (const auto& weight : WEIGHTS)
                for (float size : UI_SIZES)
                    fonts.add(std::string(weight.family), size, add_default(size, scale));
            fonts.images().add_rects(*io.Fonts);
            io.Fonts->Build();
        }
        fonts.images().fill_rects(*io.Fonts);
        detach_faces(setup);
        for (auto& face : setup.faces)
            if (face)
                face->bytes.reset();
        for (auto* list : { &setup.fallbacks, &setup.on_demand })
            for (Loaded& face : *list)
                face.bytes.reset();
        if (setup.mono)
            setup.mono->bytes.reset();
        if (setup.icons)
            setup.icons->bytes.reset();
        register_styles(fonts);
    }

    void load_on_demand(Setup& setup);

    // Adds the code points some face of the chain has and rebuilds; the others stay missing (the
    // registry notes each code point once, so they are not asked for again).
    bool extend(Setup& setup, tk::FontRegistry& fonts, const std::vector<ImWchar>& code_points)
    {
        bool added = false;
        for (ImWchar c : code_points) {
            int face = setup.coverage.first_with(c);
            if (face < 0 && !setup.on_demand_loaded) {
                load_on_demand(setup);
                face = setup.coverage.first_with(c);
            }
            if (face < 0)
                continue;
            if (static_cast<std::size_t>(face) >= setup.always_faces)
                setup.on_demand_needed = true;
            auto at = std::lower_bound(setup.extra.begin(), setup.extra.end(), c);
            if (at != setup.extra.end() && *at == c)
                continue;
            setup.extra.insert(at, c);
            added = true;
        }
        if (!added && !fonts.images().has_pending())
            return false;
        build_atlas(setup, fonts);
        logger()->debug("font atlas rebuilt with {} added code points", setup.extra.size());
        return true;
    }

    std::optional<Loaded> load_family(const char* family)
    {
        auto face = match(family, 400);
        if (!face || face->family.find(family) == std::string::npos)
            return std::nullopt;
        return load(face->file, face->index);
    }

    // The on-demand faces are large (a CJK face is megabytes): most libraries never need them.
    void load_on_demand(Setup& setup)
    {
        setup.on_demand_loaded = true;
        for (const char* family : ON_DEMAND_FAMILIES) {
            if (auto fallback = load_family(family)) {
                setup.coverage.add(*fallback);
                setup.on_demand.push_back(std::move(*fallback));
            }
        }
    }

} // namespace

std::vector<Face> fallback_faces()
{
    std::vector<Face> found;
    const auto add = [&](const char* family) {
        if (auto face = match(family, 400); face && face->family.find(family) != std::string::npos)
            found.push_back(std::move(*face));
    };
    for (const char* family : FALLBACK_FAMILIES)
        add(family);
    for (const char* family : ON_DEMAND_FAMILIES)
        add(family);
    return found;
}

std::shared_ptr<tk::shaping::Shaper> make_shaper()
{
    if (!FcInit())
        return nullptr;
    auto shaper = std::make_shared<tk::shaping::Shaper>();
    bool any = false;
    for (const Weight& weight : WEIGHTS) {
        if (auto face = ui_face(weight.weight)) {
            shaper->set_family(weight.family, tk::shaping::FaceFile { face->file.string(), face->index });
            any = true;
        }
    }
    if (!any)
        return nullptr;
    if (std::filesystem::exists(JETBRAINS_MONO_MEDIUM))
        shaper->set_family(MONOSPACE, tk::shaping::FaceFile { JETBRAINS_MONO_MEDIUM, 0 });
    // At each weight of the UI face (fontconfig picks the nearest the family has).
    for (const Weight& weight : WEIGHTS)
        for (const char* family : SHAPING_FAMILIES)
            if (auto face = match(family, weight.weight); face && face->family.find(family) != std::string::npos)
                shaper->add_fallback(tk::shaping::FaceFile { face->file.string(), face->index }, weight.family);
    for (const Face& face : fallback_faces())
        shaper->add_fallback(tk::shaping::FaceFile { face.file.string(), face.index });
    if (auto face = match(EMOJI_FAMILY, 400); face && face->family == EMOJI_FAMILY)
        shaper->set_emoji(tk::shaping::FaceFile { face->file.string(), face->index });
    return shaper;
}

void configure(tk::Context& context, bool atlas_grows)
{
    ImGuiIO& io = ImGui::GetIO();
    tk::FontRegistry& fonts = context.fonts();
    auto setup = std::make_shared<Setup>();
    setup->atlas_grows = atlas_grows;
    setup->scale = std::max(context.pixels_per_point(), 1.0f);
    io.FontGlobalScale = 1.0f / setup->scale;

    std::string failure;
    for (int i = 0; i < 4; ++i) {
        const auto face = ui_face(WEIGHTS[i].weight);
        if (!face) {
            failure = "fontconfig found no sans-serif face";
            break;
        }
        auto bytes = read_face(face->file, face->index);
        if (!bytes) {
            failure = bytes.error().message;
            break;
        }
        setup->faces[i] = Loaded { bytes->bytes, face->index, face->file.stem().string(), bytes->em_ratio, face->file };
    }
    if (!failure.empty()) {
        logger()->warn("Could not load the macOS system UI font: {}", failure);
        for (auto& face : setup->faces)
            face.reset();
    } else {
        setup->coverage.add(*setup->faces[0]);
        // Glyphs the UI face lacks: DejaVu Sans (▸, Greek, Hebrew, Arabic, …), then a CJK face.
        for (const char* family : FALLBACK_FAMILIES) {
            if (auto fallback = load_family(family)) {
                setup->coverage.add(*fallback);
                setup->fallbacks.push_back(std::move(*fallback));
            }
        }
        setup->always_faces = setup->coverage.size();
    }

    setup->mono = load(JETBRAINS_MONO_MEDIUM, 0);
    if (!setup->mono)
        logger()->warn("Could not load JetBrains Mono Medium from {}", JETBRAINS_MONO_MEDIUM);
    setup->icons = load(MATERIAL_ICONS, 0);
    if (!setup->icons)
        logger()->warn("Could not load the Material Icons font from {}", MATERIAL_ICONS);

    const auto begun = std::chrono::steady_clock::now();
    build_atlas(*setup, fonts);
    logger()->debug("font atlas built in {} ms ({} × {})",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count(),
        io.Fonts->TexWidth, io.Fonts->TexHeight);
    fonts.set_shaper(failure.empty() ? make_shaper() : nullptr);
    if (failure.empty())
        fonts.set_atlas_extender(
            [setup, &fonts](const std::vector<ImWchar>& code_points) { return extend(*setup, fonts, code_points); });
    else
        fonts.set_atlas_extender({});
}

} // namespace platform::native_fonts
