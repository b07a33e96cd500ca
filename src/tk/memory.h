#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <imgui.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct ImGuiContext;
struct ImGuiSettingsHandler;
struct ImGuiTextBuffer;

namespace tk {

// Memory ids. Shared entries use a fixed text alone; a widget's own entries extend its id with a
// text; a pair of texts gives one id (b hashed on top of a).
ImGuiID id(std::string_view text);
ImGuiID id_with(ImGuiID base, std::string_view text);
ImGuiID id_pair(std::string_view a, std::string_view b);
// The id of item `index` under `base` (rows, cells), without hashing text: under one base, distinct
// for every index below 2^32 (a bijective mix), and never 0.
inline ImGuiID id_with_index(ImGuiID base, std::uint64_t index)
{
    std::uint32_t x = static_cast<std::uint32_t>(index) ^ static_cast<std::uint32_t>(index >> 32);
    x ^= base * 0x9e3779b9u + 0x7f4a7c15u;
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x != 0 ? x : 1;
}

// Writes `prefix` and the id as eight upper-case hex digits (printf's "%08X") into `out`: a window's
// name made from its id every frame, without a formatted print. `prefix` must leave room for them.
template <std::size_t N> const char* id_name(char (&out)[N], std::string_view prefix, ImGuiID id)
{
    static_assert(N > 8);
    const std::size_t n = prefix.size() < N - 9 ? prefix.size() : N - 9;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = prefix[i];
    for (int i = 0; i < 8; ++i)
        out[n + static_cast<std::size_t>(i)] = "0123456789ABCDEF"[(id >> (28 - 4 * i)) & 0xF];
    out[n + 8] = '\0';
    return out;
}

// A key for a long text (an item's id) that only our own ids are made from, never compared with
// ImGui's ids of the same text: it reads 8 bytes at a time instead of ImGui's byte-wise hash, and
// is never 0.
ImGuiID text_key(std::string_view text);

// Per-context memory between frames. Temporary entries are any values keyed by id and are lost at
// exit; persisted entries are texts keyed by a fixed text and saved with the window's settings.
// Main thread only.
class Memory {
public:
    template <typename T> T* get(ImGuiID key)
    {
        auto it = m_temporary.find(key);
        return it == m_temporary.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    template <typename T> T get_or(ImGuiID key, T fallback)
    {
        T* value = get<T>(key);
        return value ? *value : fallback;
    }
    template <typename T> void insert(ImGuiID key, T value) { m_temporary[key] = std::move(value); }
    // The entry under `key`, made afresh when it is absent or holds another type.
    template <typename T> T& get_or_insert(ImGuiID key)
    {
        std::any& slot = m_temporary[key];
        if (T* value = std::any_cast<T>(&slot))
            return *value;
        return slot.emplace<T>();
    }
    bool contains(ImGuiID key) const { return m_temporary.contains(key); }
    void remove(ImGuiID key) { m_temporary.erase(key); }
    void clear_temporary() { m_temporary.clear(); }

    std::optional<std::string> persisted(std::string_view key) const;
    void set_persisted(std::string key, std::string value);
    void remove_persisted(std::string_view key);
    const std::map<std::string, std::string, std::less<>>& persisted_entries() const { return m_persisted; }

    // Set by every change of a persisted entry, cleared by whoever schedules the save.
    bool take_persisted_changed();

    // Replaces the persisted entries without marking a change (loading).
    void load_persisted(std::map<std::string, std::string, std::less<>> entries);

private:
    std::unordered_map<ImGuiID, std::any> m_temporary;
    std::map<std::string, std::string, std::less<>> m_persisted;
    bool m_persisted_changed = false;
};

// The window's saved settings: ImGui's own (windows without NoSavedSettings) and the persisted
// memory entries, in one text file in ImGui's ini format, written atomically (temporary file and
// rename). Without a file (no data folder) everything is kept in memory only.
class SettingsStore {
public:
    SettingsStore(Memory& memory, std::optional<std::filesystem::path> file);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Registers the "Sorvane" section with the current ImGui context, sets the auto-save interval
    // and loads the file. Call once before the first frame.
    void attach(float auto_save_seconds);

    // After each frame: marks ImGui's settings dirty when persisted memory changed and writes the
    // file when ImGui's timer (summed frame times since the first change) says so.
    void after_frame();

    // Writes everything now (at shutdown). Returns false when the file could not be written.
    bool save();

    // The settings text as it would be saved.
    std::string text() const;

    static std::string escape(std::string_view text);
    static std::string unescape(std::string_view text);

private:
    Memory& m_memory;
    std::optional<std::filesystem::path> m_file;
    std::map<std::string, std::string, std::less<>> m_loading;
    std::string m_current_key;

    static void* read_open(ImGuiContext*, ImGuiSettingsHandler*, const char* name);
    static void read_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line);
    static void apply_all(ImGuiContext*, ImGuiSettingsHandler*);
    static void write_all(ImGuiContext*, ImGuiSettingsHandler*, ImGuiTextBuffer* out);
};

} // namespace tk
