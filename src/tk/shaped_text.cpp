/*
 * Turns UTF-8 text into positioned glyphs and those into an RGBA bitmap, beside a two-generation
 * cache keyed by the text and its drawing parameters. layout splits the text into bidi runs in
 * visual order, cuts them into units of one face and script, and shapes these along one growing
 * pen position; fit and layout_fitted repeat that with an ellipsis when the text is too wide.
 * render loads the glyphs again by face index, so a Line needs the Shaper that made it and the
 * same em. Faces open on first use and are resized in place, so these calls share mutable state.
 */
#include "tk/shaped_text.h"

#include <algorithm>
#include <cmath>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ft.h>
#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tk::shaping {

namespace {

    constexpr std::string_view ELLIPSIS = "\u2026";

    bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

    // Decodes the code point at byte `i` and moves past it; invalid bytes give −1, one byte each.
    UChar32 next(std::string_view text, std::int32_t& i)
    {
        UChar32 c = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
        return c;
    }

    // Decides from the first code point where it can, else from what follows it. A plain digit is
    // text, but the digit followed by U+FE0F and U+20E3 is a keycap emoji; a joiner or skin tone
    // counts only after a pictographic start.
    bool is_emoji_cluster(std::string_view text, std::size_t start, std::size_t end)
    {
        std::int32_t i = static_cast<std::int32_t>(start);
        const UChar32 first = next(text, i);
        if (first < 0)
            return false;
        if (u_hasBinaryProperty(first, UCHAR_EMOJI_PRESENTATION) || in(first, 0x1F1E6, 0x1F1FF))
            return true;
        const bool pictographic = u_hasBinaryProperty(first, UCHAR_EXTENDED_PICTOGRAPHIC);
        while (i < static_cast<std::int32_t>(end)) {
            const UChar32 c = next(text, i);
            if (c == 0xFE0F || c == 0x20E3 || (pictographic && (c == 0x200D || in(c, 0x1F3FB, 0x1F3FF))))
                return true;
        }
        return false;
    }

    // Script of a cluster, for run splitting: common and inherited code points take their
    // neighbours'.
    hb_script_t script_of(std::string_view text, std::size_t start, std::size_t end)
    {
        hb_unicode_funcs_t* funcs = hb_unicode_funcs_get_default();
        std::int32_t i = static_cast<std::int32_t>(start);
        while (i < static_cast<std::int32_t>(end)) {
            const UChar32 c = next(text, i);
            if (c < 0)
                continue;
            const hb_script_t s = hb_unicode_script(funcs, static_cast<hb_codepoint_t>(c));
            if (s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN)
                return s;
        }
        return HB_SCRIPT_COMMON;
    }

    // A registered font file with its lazily opened handles. The struct has no destructor and is
    // copied as the vector grows, so ~Shaper releases the handles; set_em and strike_scale
    // describe the size last set on ft.
    struct Face {
        FaceFile file;
        bool opened = false;
        FT_Face ft = nullptr;
        hb_font_t* hb = nullptr;
        bool bitmap = false; // fixed strikes only (colour emoji)
        float set_em = -1; // the em the face is sized to
        float strike_scale = 1; // pixels per strike pixel at the em set
    };

    // A byte range of the text that goes to HarfBuzz in one call, with one face and one script.
    struct Unit {
        std::size_t start;
        std::size_t end;
        int face;
        hb_script_t script;
    };

} // namespace

// Tells whether a code point needs the full shaping path. U+2705 does, as an emoji by default;
// U+2764 alone does not, but followed by U+FE0F the text does, because the selector itself is in
// the ranges below.
bool needs_shaping(char32_t c)
{
    if (c < 0x0300)
        return false;
    if (c >= 0x10000)
        return true;
    // Combining marks; Hebrew, Arabic, Syriac, Thaana, N'Ko and the other right-to-left scripts;
    // the Indic, South-East Asian and Tibetan scripts; Hangul jamo; the scripts up to Mongolian.
    if (in(c, 0x0300, 0x036F) || in(c, 0x0483, 0x0489) || in(c, 0x0590, 0x10FF) || in(c, 0x1100, 0x11FF)
        || in(c, 0x1700, 0x1CFF) || in(c, 0x1DC0, 0x1DFF))
        return true;
    // Joiners, directional marks, embeddings and isolates; combining marks for symbols (keycaps).
    if (in(c, 0x200C, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2066, 0x2069) || in(c, 0x20D0, 0x20FF))
        return true;
    // Emoji drawn in colour by default, and the presentation selectors.
    if (in(c, 0x2190, 0x2BFF) || c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299)
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
    // The last range stops at U+FEFE, so a byte order mark (U+FEFF) does not by itself send text
    // to shaping.
    if (in(c, 0xA8E0, 0xA8FF) || in(c, 0xA980, 0xAAFF) || in(c, 0xFB1D, 0xFDFF) || in(c, 0xFE00, 0xFE0F)
        || in(c, 0xFE20, 0xFE2F) || in(c, 0xFE70, 0xFEFE))
        return true;
    return false;
}

// ASCII bytes are skipped without decoding, which keeps plain text cheap. Invalid bytes do not ask
// for shaping.
bool needs_shaping(std::string_view text)
{
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        if (static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) < 0x80) {
            ++i;
            continue;
        }
        const UChar32 c = next(text, i);
        if (c >= 0 && needs_shaping(static_cast<char32_t>(c)))
            return true;
    }
    return false;
}

// Returns the byte offsets of the grapheme clusters and, last, the text's size, so n clusters give
// n + 1 entries and entry k is the length of the first k clusters. Empty text gives the single
// entry 0.
std::vector<std::size_t> cluster_starts(std::string_view text)
{
    std::vector<std::size_t> starts;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    UBreakIterator* it = U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr;
    if (it && U_SUCCESS(status))
        ubrk_setUText(it, ut, &status);
    if (it && U_SUCCESS(status)) {
        for (std::int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it))
            if (static_cast<std::size_t>(b) < text.size())
                starts.push_back(static_cast<std::size_t>(b));
    } else {
        // Without ICU's break data every code point is a cluster.
        std::int32_t i = 0;
        while (static_cast<std::size_t>(i) < text.size()) {
            starts.push_back(static_cast<std::size_t>(i));
            next(text, i);
        }
    }
    if (it)
        ubrk_close(it);
    if (ut)
        utext_close(ut);
    starts.push_back(text.size());
    return starts;
}

// Fonts are referred to by index into faces. Entries are not removed, so an index stays valid for
// the Shaper's life, while a Face pointer does not outlast a later add_face, which may move the
// vector.
struct Shaper::Impl {
    FT_Library library = nullptr;
    std::vector<Face> faces;
    std::vector<std::pair<std::string, int>> families; // family → face
    struct Fallback {
        std::string family; // empty: for every family
        int face;
    };
    std::vector<Fallback> fallbacks;
    int emoji = -1;
    hb_buffer_t* buffer = nullptr;

    // The same file and index give the same face again, so a font used as a family and as a
    // fallback is opened and sized once. The file is not touched until open.
    int add_face(FaceFile file)
    {
        for (std::size_t i = 0; i < faces.size(); ++i)
            if (faces[i].file.file == file.file && faces[i].file.index == file.index)
                return static_cast<int>(i);
        faces.push_back(Face { std::move(file) });
        return static_cast<int>(faces.size() - 1);
    }

    // Opens the face on first use and returns null for a bad index or a file that cannot be
    // loaded. The opened flag is set before the attempt, so a broken file is tried once and not
    // again for later clusters.
    Face* open(int index)
    {
        if (index < 0 || static_cast<std::size_t>(index) >= faces.size())
            return nullptr;
        Face& face = faces[static_cast<std::size_t>(index)];
        if (!face.opened) {
            face.opened = true;
            if (library && FT_New_Face(library, face.file.file.c_str(), face.file.index, &face.ft) != 0)
                face.ft = nullptr;
            if (face.ft) {
                face.bitmap = !FT_IS_SCALABLE(face.ft) && face.ft->num_fixed_sizes > 0;
                // The font takes its own reference to the FreeType face, so the destructor has to
                // release both.
                face.hb = hb_ft_font_create_referenced(face.ft);
                hb_ft_font_set_load_flags(face.hb, face.bitmap ? FT_LOAD_COLOR : FT_LOAD_NO_HINTING);
            }
        }
        return face.ft ? &face : nullptr;
    }

    // Sizes the face to an em of `em` pixels (a fixed-strike face to its nearest strike).
    bool size(Face& face, float em)
    {
        // Sizing is skipped when the em is unchanged, as for neighbouring glyphs of one line.
        if (face.set_em == em)
            return true;
        if (face.bitmap) {
            // With strikes of 96 and 128 pixels and an em of 110, the distances are 14 and 18, so
            // 96 is chosen and strike_scale becomes 110 / 96, about 1.15. On a tie the earlier
            // strike stays. y_ppem is in 64ths of a pixel.
            int best = 0;
            for (int i = 1; i < face.ft->num_fixed_sizes; ++i)
                if (std::abs(face.ft->available_sizes[i].y_ppem / 64.0f - em)
                    < std::abs(face.ft->available_sizes[best].y_ppem / 64.0f - em))
                    best = i;
            if (FT_Select_Size(face.ft, best) != 0)
                return false;
            face.strike_scale = em / (static_cast<float>(face.ft->available_sizes[best].y_ppem) / 64.0f);
        } else {
            if (FT_Set_Char_Size(face.ft, 0, static_cast<FT_F26Dot6>(std::lround(em * 64)), 72, 72) != 0)
                return false;
            face.strike_scale = 1;
        }
        // HarfBuzz keeps its own copy of the face's scale; without this call it would go on giving
        // advances for the previous size.
        hb_ft_font_changed(face.hb);
        face.set_em = em;
        return true;
    }

    // An unknown family gets the first one registered; −1 means there are none.
    int family_face(std::string_view family) const
    {
        for (const auto& [name, face] : families)
            if (name == family)
                return face;
        return families.empty() ? -1 : families.front().second;
    }

    // Whether the face has a glyph for every code point of the cluster that is drawn.
    bool covers(int index, std::string_view text, std::size_t start, std::size_t end)
    {
        Face* face = open(index);
        if (!face)
            return false;
        std::int32_t i = static_cast<std::int32_t>(start);
        while (i < static_cast<std::int32_t>(end)) {
            const UChar32 c = next(text, i);
            // Joiners and variation selectors are not drawn themselves, so a font without glyphs
            // for them can still cover the cluster. Invalid bytes and line breaks are passed over
            // in the same way.
            if (c < 0 || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == '\n' || c == '\r')
                continue;
            if (FT_Get_Char_Index(face->ft, static_cast<FT_ULong>(c)) == 0)
                return false;
        }
        return true;
    }

    bool is_emoji(int face) const { return face >= 0 && face == emoji; }

    // Picks a face for a whole cluster, so a letter and its marks are not split between fonts. The
    // order is the emoji face for emoji clusters, the primary face, the fallbacks of this family,
    // then those for every family, both in the order they were added.
    int face_for(std::string_view family, int primary, std::string_view text, std::size_t start, std::size_t end)
    {
        if (emoji >= 0 && is_emoji_cluster(text, start, end) && covers(emoji, text, start, end))
            return emoji;
        if (covers(primary, text, start, end))
            return primary;
        // The comparison uses the name asked for, even when family_face has put the first family
        // in its place.
        for (bool own : { true, false })
            for (const Fallback& fallback : fallbacks)
                if ((own ? fallback.family == family : fallback.family.empty())
                    && covers(fallback.face, text, start, end))
                    return fallback.face;
        // Nothing covers the cluster: the primary face then shows its missing-glyph box. If that
        // face cannot be opened the first fallback is used, and −1 without fallbacks makes shape
        // skip the unit.
        return open(primary) ? primary : (fallbacks.empty() ? -1 : fallbacks.front().face);
    }

    // Shapes one unit and appends its glyphs at the line's current width, which serves as the pen
    // position. Units must therefore arrive in visual order from left to right. A face that cannot
    // be opened or sized adds neither glyphs nor width.
    void shape(Line& line, const Unit& unit, bool rtl, std::string_view text, float em)
    {
        Face* face = open(unit.face);
        if (!face || !size(*face, em))
            return;
        // Clearing the shared buffer also resets its direction, script and language, so they are
        // set again for the unit.
        hb_buffer_clear_contents(buffer);
        // The whole text is the context, so letters join across run boundaries.
        hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), static_cast<unsigned>(unit.start),
            static_cast<int>(unit.end - unit.start));
        hb_buffer_set_direction(buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer, unit.script);
        hb_buffer_set_language(buffer, hb_language_get_default());
        hb_shape(face->hb, buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
        // Positions come in 64ths of a pixel at the size set on the face. For a 128-pixel strike
        // at em 32 the scale is 0.25, so an advance of 8704 is 136 strike pixels and moves the pen
        // by 34.
        const float s = face->strike_scale / 64.0f;
        for (unsigned i = 0; i < count; ++i) {
            // The cluster value is a byte offset into the whole text, not into the unit, because
            // the buffer was given the whole text and an offset. y_offset points upwards, which
            // render turns round.
            line.glyphs.push_back(Glyph {
                unit.face, info[i].codepoint, line.width + pos[i].x_offset * s, pos[i].y_offset * s, info[i].cluster });
            line.width += pos[i].x_advance * s;
        }
    }
};

Shaper::Shaper()
    : m(std::make_unique<Impl>())
{
    if (FT_Init_FreeType(&m->library) != 0)
        m->library = nullptr;
    m->buffer = hb_buffer_create();
}

Shaper::~Shaper()
{
    // Fonts go before their faces and the library goes last, since FT_Done_FreeType also destroys
    // faces it still owns.
    hb_buffer_destroy(m->buffer);
    for (Face& face : m->faces) {
        if (face.hb)
            hb_font_destroy(face.hb);
        if (face.ft)
            FT_Done_Face(face.ft);
    }
    if (m->library)
        FT_Done_FreeType(m->library);
}

// Setting a family again redirects its name to the new face. The old face stays in the list, since
// fallbacks or the emoji setting may share its index.
void Shaper::set_family(std::string_view family, FaceFile face)
{
    const int index = m->add_face(std::move(face));
    for (auto& [name, f] : m->families)
        if (name == family) {
            f = index;
            return;
        }
    m->families.emplace_back(std::string(family), index);
}

void Shaper::add_fallback(FaceFile face, std::string_view family)
{
    m->fallbacks.push_back(Impl::Fallback { std::string(family), m->add_face(std::move(face)) });
}

void Shaper::set_emoji(FaceFile face) { m->emoji = m->add_face(std::move(face)); }

// Counts distinct registered faces, whether or not their files have been opened.
std::size_t Shaper::face_count() const { return m->faces.size(); }

// Lays the text out as one line in visual order. An empty text, an em that is zero, negative or
// NaN, or a text beyond the 32-bit lengths ICU and HarfBuzz take gives an empty Line.
Line Shaper::layout(std::string_view family, std::string_view text, float em, Direction direction)
{
    Line line;
    if (text.empty() || !(em > 0) || text.size() > 0x7fffffff)
        return line;
    // UTF-16 for ICU, with the byte offset of every UTF-16 unit (invalid bytes become U+FFFD).
    std::vector<UChar> u16;
    // For “a😀b” the bytes start at 0, 1 and 5, and the emoji takes two UTF-16 units, so this
    // becomes 0, 1, 1, 5, 6. The closing entry lets a run that reaches the end look up its end
    // offset.
    std::vector<std::size_t> byte_at;
    u16.reserve(text.size());
    byte_at.reserve(text.size() + 1);
    std::int32_t i = 0;
    while (static_cast<std::size_t>(i) < text.size()) {
        const std::size_t at = static_cast<std::size_t>(i);
        UChar32 c = next(text, i);
        if (c < 0)
            c = 0xFFFD;
        if (c >= 0x10000) {
            u16.push_back(U16_LEAD(c));
            byte_at.push_back(at);
        }
        u16.push_back(static_cast<UChar>(c >= 0x10000 ? U16_TRAIL(c) : c));
        byte_at.push_back(at);
    }
    byte_at.push_back(text.size());

    // Auto takes the direction of the first strong letter and falls back to left-to-right when
    // there is none; an odd level means right-to-left.
    const UBiDiLevel level = direction == Direction::Auto ? UBIDI_DEFAULT_LTR
        : direction == Direction::RightToLeft             ? 1
                                                          : 0;
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* bidi = ubidi_open();
    ubidi_setPara(bidi, u16.data(), static_cast<std::int32_t>(u16.size()), level, nullptr, &status);
    struct Run {
        std::size_t start, end;
        bool rtl;
    };
    std::vector<Run> runs;
    if (U_SUCCESS(status)) {
        line.right_to_left = (ubidi_getParaLevel(bidi) & 1) != 0;
        const std::int32_t count = ubidi_countRuns(bidi, &status);
        for (std::int32_t r = 0; U_SUCCESS(status) && r < count; ++r) {
            std::int32_t start = 0, length = 0;
            // Visual runs come from left to right as they appear on screen, which is the order
            // shape needs. The start and length count UTF-16 units and are turned into bytes here.
            const UBiDiDirection d = ubidi_getVisualRun(bidi, r, &start, &length);
            runs.push_back(Run { byte_at[static_cast<std::size_t>(start)],
                byte_at[static_cast<std::size_t>(start + length)], d == UBIDI_RTL });
        }
    }
    ubidi_close(bidi);
    // If the bidi analysis gives no runs, the text is shaped as a single run in the requested
    // direction, with Auto treated as left-to-right.
    if (runs.empty())
        runs.push_back(Run { 0, text.size(), direction == Direction::RightToLeft });

    const int primary = m->family_face(family);
    const std::vector<std::size_t> starts = cluster_starts(text);
    std::vector<Unit> units;
    for (const Run& run : runs) {
        // The run's clusters (cut at the run's ends), merged while face and script agree.
        units.clear();
        // The first boundary after the run's start, so a run that begins inside a cluster gets a
        // shorter first piece instead of reaching back into its neighbour.
        auto at = std::upper_bound(starts.begin(), starts.end(), run.start);
        std::size_t start = run.start;
        hb_script_t previous = HB_SCRIPT_COMMON;
        while (start < run.end) {
            const std::size_t end = at != starts.end() ? std::min(*at, run.end) : run.end;
            if (at != starts.end() && *at <= end)
                ++at;
            hb_script_t script = script_of(text, start, end);
            // Spaces and punctuation stay in the face of the run they are in, when it has them.
            const int face = script == HB_SCRIPT_COMMON && !units.empty() && !m->is_emoji(units.back().face)
                    && m->covers(units.back().face, text, start, end)
                ? units.back().face
                : m->face_for(family, primary, text, start, end);
            // Take “(abc)” in one face: the bracket opens a unit of common script, “a” extends it
            // and makes it Latin, and the closing bracket inherits Latin from previous. One unit
            // results, so kerning and ligatures are not broken by punctuation.
            if (script == HB_SCRIPT_COMMON)
                script = previous;
            if (!units.empty() && units.back().face == face
                && (units.back().script == script || script == HB_SCRIPT_COMMON))
                units.back().end = end;
            else if (!units.empty() && units.back().face == face && units.back().script == HB_SCRIPT_COMMON) {
                // The unit so far held only neutral characters; it adopts the first real script
                // that follows in the same face.
                units.back().end = end;
                units.back().script = script;
            } else
                units.push_back(Unit { start, end, face, script });
            previous = script;
            start = end;
        }
        // Units were gathered in reading order; in a right-to-left run the first one read stands
        // rightmost and must be shaped last.
        if (run.rtl)
            std::reverse(units.begin(), units.end());
        for (const Unit& unit : units)
            m->shape(line, unit, run.rtl, text, em);
    }
    return line;
}

// Finds how much of the text fits in max_width with an ellipsis after it. The returned byte count
// excludes the ellipsis, while the width includes it.
Fit Shaper::fit(std::string_view family, std::string_view text, float em, float max_width)
{
    const Line full = layout(family, text, em);
    if (full.width <= max_width)
        return Fit { text.size(), false, full.width };
    // The direction is fixed from the full text. A Hebrew line that starts with digits would
    // otherwise turn left-to-right when the prefix is cut down to the digits.
    const Direction direction = full.right_to_left ? Direction::RightToLeft : Direction::LeftToRight;
    const std::vector<std::size_t> starts = cluster_starts(text);
    // A prefix is laid out with its ellipsis: a cut letter takes its final form.
    std::string candidate;
    const auto width_with_ellipsis = [&](std::size_t bytes) {
        // Spaces before the ellipsis are dropped: keeping 6 clusters of “Hello world” gives
        // “Hello…” and 5 bytes.
        std::size_t kept = bytes;
        while (kept > 0 && text[kept - 1] == ' ')
            --kept;
        candidate.assign(text.substr(0, kept));
        candidate += ELLIPSIS;
        return std::pair { kept, layout(family, candidate, em, direction).width };
    };
    // The widths grow with the clusters kept: the last count that fits, by bisection.
    std::size_t lo = 0; // clusters known to fit (0 always does: the ellipsis alone)
    std::size_t hi = starts.size() - 1;
    // The ellipsis alone is the smallest answer, returned even where it is wider than max_width.
    Fit best { 0, true, width_with_ellipsis(0).second };
    while (lo < hi) {
        // Rounded up so that mid is above lo: with lo 3 and hi 4 it is 4. Rounded down it would
        // stay at 3, and a fit there would repeat the loop without end.
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        const auto [kept, width] = width_with_ellipsis(starts[mid]);
        if (width <= max_width) {
            lo = mid;
            best = Fit { kept, true, width };
        } else {
            hi = mid - 1;
        }
    }
    return best;
}

// Lays the text out and, when it is too wide, lays out the cut text that fit measured, with the
// same direction, so the line's width matches the reported one. cut may be null; when nothing was
// cut it receives the full length.
Line Shaper::layout_fitted(std::string_view family, std::string_view text, float em, float max_width, Fit* cut)
{
    Line line = layout(family, text, em);
    Fit fit { text.size(), false, line.width };
    if (line.width > max_width) {
        fit = this->fit(family, text, em, max_width);
        std::string shown(text.substr(0, fit.bytes));
        shown += ELLIPSIS;
        line = layout(family, shown, em, line.right_to_left ? Direction::RightToLeft : Direction::LeftToRight);
    }
    if (cut)
        *cut = fit;
    return line;
}

// Draws a line into a new bitmap with straight alpha, the pen starting at x on the given baseline,
// y growing downwards. Glyph positions are already in pixels, so em must be the one used for
// layout. A size below 1 or above 16384 gives the default Bitmap, and a glyph that fails to load
// is left out.
Bitmap Shaper::render(const Line& line, float em, std::uint32_t colour, int width, int height, float x, float baseline)
{
    Bitmap out;
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return out;
    out.width = width;
    out.height = height;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Premultiplied while glyphs are laid over each other (marks overlap their letters).
    std::vector<float> acc(pixels * 4, 0.0f);
    // Red is in the low byte and alpha in the high one: 0x80FF0000 is blue at about half opacity.
    const float cr = static_cast<float>(colour & 0xff) / 255.0f;
    const float cg = static_cast<float>((colour >> 8) & 0xff) / 255.0f;
    const float cb = static_cast<float>((colour >> 16) & 0xff) / 255.0f;
    const float ca = static_cast<float>((colour >> 24) & 0xff) / 255.0f;
    // Lays a premultiplied colour over the pixel. Two layers of alpha 0.5 give 0.5 + 0.5 × 0.5 =
    // 0.75. Points outside the bitmap are ignored, so glyphs are cut at its edges.
    const auto over = [&](int px, int py, float r, float g, float b, float a) {
        if (px < 0 || py < 0 || px >= width || py >= height || a <= 0)
            return;
        float* d
            = &acc[(static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)) * 4];
        d[0] = r + d[0] * (1 - a);
        d[1] = g + d[1] * (1 - a);
        d[2] = b + d[2] * (1 - a);
        d[3] = a + d[3] * (1 - a);
    };
    for (const Glyph& glyph : line.glyphs) {
        Face* face = m->open(glyph.face);
        if (!face || !m->size(*face, em))
            continue;
        const int flags = face->bitmap ? FT_LOAD_COLOR : FT_LOAD_NO_HINTING | FT_LOAD_COLOR;
        if (FT_Load_Glyph(face->ft, glyph.index, flags) != 0)
            continue;
        FT_GlyphSlot slot = face->ft->glyph;
        if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
            continue;
        const FT_Bitmap& bm = slot->bitmap;
        // The pen is rounded to whole pixels, so grey glyph bitmaps are copied pixel for pixel
        // without being resampled.
        const float pen_x = std::round(x + glyph.x);
        const float pen_y = std::round(baseline - glyph.y);
        if (bm.pixel_mode == FT_PIXEL_MODE_BGRA) {
            // A colour strike, scaled to the em by area averaging (premultiplied BGRA).
            const float s = face->strike_scale;
            const float left = pen_x + static_cast<float>(slot->bitmap_left) * s;
            const float top = pen_y - static_cast<float>(slot->bitmap_top) * s;
            const int x0 = static_cast<int>(std::floor(left));
            const int y0 = static_cast<int>(std::floor(top));
            const int x1 = static_cast<int>(std::ceil(left + static_cast<float>(bm.width) * s));
            const int y1 = static_cast<int>(std::ceil(top + static_cast<float>(bm.rows) * s));
            for (int py = std::max(y0, 0); py < std::min(y1, height); ++py) {
                for (int px = std::max(x0, 0); px < std::min(x1, width); ++px) {
                    // The target pixel mapped back into the strike. At a scale of 0.25 it is a
                    // square of 4 by 4 strike pixels, and those on its border count by the part of
                    // them inside.
                    const float sx0 = (static_cast<float>(px) - left) / s;
                    const float sy0 = (static_cast<float>(py) - top) / s;
                    const float sx1 = sx0 + 1 / s;
                    const float sy1 = sy0 + 1 / s;
                    float sum[4] = { 0, 0, 0, 0 };
                    float area = 0;
                    for (int sy = std::max(0, static_cast<int>(std::floor(sy0)));
                         sy < std::min(static_cast<int>(bm.rows), static_cast<int>(std::ceil(sy1))); ++sy) {
                        const float hy
                            = std::min(sy1, static_cast<float>(sy + 1)) - std::max(sy0, static_cast<float>(sy));
                        for (int sx = std::max(0, static_cast<int>(std::floor(sx0)));
                             sx < std::min(static_cast<int>(bm.width), static_cast<int>(std::ceil(sx1))); ++sx) {
                            const float wx
                                = std::min(sx1, static_cast<float>(sx + 1)) - std::max(sx0, static_cast<float>(sx));
                            const std::uint8_t* p = bm.buffer + sy * bm.pitch + sx * 4;
                            const float w = wx * hy;
                            sum[0] += p[2] * w;
                            sum[1] += p[1] * w;
                            sum[2] += p[0] * w;
                            sum[3] += p[3] * w;
                            area += w;
                        }
                    }
                    // Divides by the pixel's full area, not by the part that met the bitmap, so
                    // edges fade out. With 16 strike pixels to a target pixel and 8 opaque ones
                    // inside, alpha is 8 × 255 / (255 × 16) = 0.5.
                    const float cover = (sx1 - sx0) * (sy1 - sy0);
                    if (area <= 0 || cover <= 0)
                        continue;
                    // Of the text colour only alpha is used here; a colour glyph keeps its own
                    // hues.
                    const float k = ca / (255.0f * cover);
                    over(px, py, sum[0] * k, sum[1] * k, sum[2] * k, sum[3] * k);
                }
            }
            continue;
        }
        // Other pixel formats, such as one-bit strikes, add no ink.
        if (bm.pixel_mode != FT_PIXEL_MODE_GRAY)
            continue;
        const int left = static_cast<int>(pen_x) + slot->bitmap_left;
        const int top = static_cast<int>(pen_y) - slot->bitmap_top;
        for (unsigned row = 0; row < bm.rows; ++row)
            for (unsigned col = 0; col < bm.width; ++col) {
                const float a = static_cast<float>(bm.buffer[static_cast<int>(row) * bm.pitch + static_cast<int>(col)])
                    / 255.0f * ca;
                over(left + static_cast<int>(col), top + static_cast<int>(row), cr * a, cg * a, cb * a, a);
            }
    }
    out.rgba.assign(pixels * 4, 0);
    for (std::size_t p = 0; p < pixels; ++p) {
        // Back from premultiplied to straight alpha: red 0.25 at alpha 0.5 becomes 0.5 and is
        // stored as 128. Untouched pixels stay zero, which also avoids dividing by zero, and ink
        // stays false if there is nothing else.
        const float a = acc[p * 4 + 3];
        if (a <= 0)
            continue;
        out.ink = true;
        for (int k = 0; k < 3; ++k)
            out.rgba[p * 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(
                std::lround(std::clamp(acc[p * 4 + static_cast<std::size_t>(k)] / a, 0.0f, 1.0f) * 255));
        out.rgba[p * 4 + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255));
    }
    return out;
}

// Text and family are hashed without a separator, so “ab” with “c” and “a” with “bc” collide. That
// is harmless because lookup compares the full keys. A field added to Key belongs both here and in
// that comparison.
std::uint64_t Cache::hash(const Key& key)
{
    // FNV-1a over the texts and the parameters' bytes.
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&](const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(key.text.data(), key.text.size());
    mix(key.family.data(), key.family.size());
    mix(&key.em, sizeof key.em);
    mix(&key.max_width, sizeof key.max_width);
    mix(&key.colour, sizeof key.colour);
    mix(&key.kind, sizeof key.kind);
    return h;
}

// Walks the entries that share the hash and returns the one whose fields all match, or the map's
// end.
Cache::Map::iterator Cache::lookup(Map& map, std::uint64_t h, const Key& key)
{
    auto [first, last] = map.equal_range(h);
    for (auto it = first; it != last; ++it) {
        const Entry& e = it->second;
        if (e.text == key.text && e.family == key.family && e.em == key.em && e.max_width == key.max_width
            && e.colour == key.colour && e.kind == key.kind)
            return it;
    }
    return map.end();
}

// Looks in the new generation, then in the old one. A hit in the old one moves to the new, so
// entries in use survive the next turnover; null means the key is in neither.
Cache::Value* Cache::find(const Key& key)
{
    const std::uint64_t h = hash(key);
    if (auto it = lookup(m_new, h, key); it != m_new.end())
        return &it->second.value;
    auto it = lookup(m_old, h, key);
    if (it == m_old.end())
        return nullptr;
    // The value is moved out and its node erased before insert, because insert may replace m_old
    // and leave the iterator dangling. A pointer to the value taken before this move no longer
    // holds.
    Entry entry = std::move(it->second);
    m_old.erase(it);
    return &insert(key, std::move(entry.value));
}

// Adds without looking for an equal key, so call it after find has returned null. When the new
// generation is full it becomes the old one, and the previous old one is destroyed with its
// values. With a limit of 100, at most 200 entries are held.
Cache::Value& Cache::insert(const Key& key, Value value)
{
    if (m_new.size() >= m_limit) {
        m_old = std::move(m_new);
        m_new.clear();
    }
    auto it = m_new.emplace(hash(key),
        Entry { std::string(key.text), std::string(key.family), key.em, key.max_width, key.colour, key.kind,
            std::move(value) });
    return it->second.value;
}

} // namespace tk::shaping
