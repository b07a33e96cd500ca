#include "platform/native_fonts.h"

#include "util/log.h"
#include "util/result.h"

#include <algorithm>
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

    // Latin, Latin-1, Latin Extended-A, Cyrillic, General Punctuation (— “ ” … ·), Arrows, Geometric
    // Shapes (▸) and the check mark. ImGui keeps the pointer: static storage.
    const ImWchar TEXT_RANGES[] = {
        0x0020,
        0x00FF,
        0x0100,
        0x017F,
        0x0400,
        0x052F,
        0x2000,
        0x206F,
        0x2190,
        0x21FF,
        0x25A0,
        0x25FF,
        0x2713,
        0x2714,
        0,
    };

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

    // Reads a face whole and checks that FreeType can open it: junk bytes would abort ImGui's builder.
    util::Result<std::shared_ptr<const Bytes>> read_face(const std::filesystem::path& file, int index)
    {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return util::fail(fmt::format("cannot open {}", file.string()));
        auto bytes = std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes->empty())
            return util::fail(fmt::format("{} is empty", file.string()));
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0)
            return util::fail("FreeType is unavailable");
        FT_Face face = nullptr;
        const FT_Error error
            = FT_New_Memory_Face(library, bytes->data(), static_cast<FT_Long>(bytes->size()), index, &face);
        if (face)
            FT_Done_Face(face);
        FT_Done_FreeType(library);
        if (error != 0)
            return util::fail(fmt::format("{} is not a readable font (FreeType error {})", file.string(), error));
        return std::shared_ptr<const Bytes>(std::move(bytes));
    }

    struct Loaded {
        std::shared_ptr<const Bytes> bytes;
        int index = 0;
        std::string label;
    };

    ImFont* add(tk::FontRegistry& fonts, const Loaded& face, float size, float scale, const ImWchar* ranges, bool merge)
    {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        config.FontNo = face.index;
        config.MergeMode = merge;
        std::snprintf(config.Name, sizeof(config.Name), "%s, %gpt", face.label.c_str(), static_cast<double>(size));
        fonts.keep_alive(face.bytes);
        return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(face.bytes->data()),
            static_cast<int>(face.bytes->size()), size * scale, &config, ranges);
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
        return Loaded { *bytes, index, file.stem().string() };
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

void configure(tk::Context& context)
{
    ImGuiIO& io = ImGui::GetIO();
    tk::FontRegistry& fonts = context.fonts();
    const float scale = std::max(context.pixels_per_point(), 1.0f);
    io.Fonts->Clear();
    fonts.clear();
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    io.FontGlobalScale = 1.0f / scale;

    struct Weight {
        std::string_view family;
        int weight;
    };
    const Weight weights[] = { { tk::PROPORTIONAL, 400 }, { MEDIUM, 500 }, { SEMIBOLD, 600 }, { BOLD, 700 } };

    std::optional<Loaded> faces[4];
    std::string failure;
    for (int i = 0; i < 4; ++i) {
        const auto face = ui_face(weights[i].weight);
        if (!face) {
            failure = "fontconfig found no sans-serif face";
            break;
        }
        auto bytes = read_face(face->file, face->index);
        if (!bytes) {
            failure = bytes.error().message;
            break;
        }
        faces[i] = Loaded { *bytes, face->index, face->file.stem().string() };
    }
    if (!failure.empty()) {
        logger()->warn("Could not load the macOS system UI font: {}", failure);
        for (auto& face : faces)
            face.reset();
    }

    // Fills glyphs the UI face lacks (Inter has no ▸).
    std::optional<Loaded> fallback;
    if (!failure.empty()) {
        // the toolkit's own font stands in; nothing to merge into it
    } else if (auto dejavu = match("DejaVu Sans", 400); dejavu && dejavu->family == "DejaVu Sans") {
        fallback = load(dejavu->file, dejavu->index);
    }

    for (int i = 0; i < 4; ++i) {
        for (float size : UI_SIZES) {
            ImFont* font = nullptr;
            if (faces[i]) {
                font = add(fonts, *faces[i], size, scale, TEXT_RANGES, false);
                if (fallback)
                    add(fonts, *fallback, size, scale, TEXT_RANGES, true);
            } else {
                font = add_default(size, scale);
            }
            fonts.add(std::string(weights[i].family), size, font);
        }
    }

    if (auto mono = load(JETBRAINS_MONO_MEDIUM, 0)) {
        for (float size : MONOSPACE_SIZES)
            fonts.add(std::string(MONOSPACE), size, add(fonts, *mono, size, scale, TEXT_RANGES, false));
    } else {
        logger()->warn("Could not load JetBrains Mono Medium from {}", JETBRAINS_MONO_MEDIUM);
    }
    if (auto icons = load(MATERIAL_ICONS, 0)) {
        for (float size : ICON_SIZES)
            fonts.add(std::string(ICONS), size, add(fonts, *icons, size, scale, icon_ranges(), false));
    } else {
        logger()->warn("Could not load the Material Icons font from {}", MATERIAL_ICONS);
    }

    if (!io.Fonts->Build()) {
        logger()->warn("Could not build the font atlas; using the toolkit's default font");
        io.Fonts->Clear();
        fonts.clear();
        io.Fonts->FontBuilderIO = nullptr;
        for (const auto& weight : weights)
            for (float size : UI_SIZES)
                fonts.add(std::string(weight.family), size, add_default(size, scale));
        io.Fonts->Build();
    }

    fonts.set_style(tk::TextRole::Small, std::string(tk::PROPORTIONAL), 11);
    fonts.set_style(tk::TextRole::Body, std::string(tk::PROPORTIONAL), 13);
    fonts.set_style(tk::TextRole::Monospace, std::string(tk::PROPORTIONAL), 12);
    fonts.set_style(tk::TextRole::Button, std::string(MEDIUM), 13);
    fonts.set_style(tk::TextRole::Heading, std::string(SEMIBOLD), 20);
    io.FontDefault = fonts.style(tk::TextRole::Body);
}

} // namespace platform::native_fonts
