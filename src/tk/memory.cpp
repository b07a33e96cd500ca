/*
 * Hashes texts into ImGui ids, keeps the persisted text entries with a changed flag, and carries
 * them to and from disk inside ImGui's own ini text. Setters raise the flag; after each frame the
 * store turns it into ImGui's dirty mark, and once ImGui's save timer runs out the whole text is
 * written. On loading, ImGui's parser calls back per section and line, and the collected entries
 * replace the memory in one step. The store must be attached to the current ImGui context before
 * its frame and save calls.
 */
#include "tk/memory.h"

#include "util/atomic_file.h"
#include "util/log.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <imgui_internal.h>
#include <sstream>
#include <unistd.h>

namespace tk {
namespace {

    // Both the registered handler and the written headers use this name, so changing it orphans
    // entries in existing files.
    constexpr const char* SECTION = "Sorvane";

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::tk"); }

} // namespace

ImGuiID id(std::string_view text) { return ImHashStr(text.data(), text.size()); }

// ImGui's hash restarts from the seed at "###", so "Open###x" and "Close###x" give the same id
// under one base.
ImGuiID id_with(ImGuiID base, std::string_view text) { return ImHashStr(text.data(), text.size(), base); }

ImGuiID id_pair(std::string_view a, std::string_view b) { return id_with(id(a), b); }

ImGuiID text_key(std::string_view text)
{
    __extension__ using Wide = unsigned __int128;
    const auto mix = [](std::uint64_t a, std::uint64_t b) {
        const Wide product = static_cast<Wide>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    };
    const char* p = text.data();
    std::size_t left = text.size();
    // Mixing in the length keeps a zero-padded tail distinct from a text that really ends in zero
    // bytes. An 11-byte text takes one full word, then a 3-byte tail.
    std::uint64_t h = 0x243f6a8885a308d3ull ^ left;
    while (left >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = mix(h ^ word, 0x9e3779b97f4a7c15ull);
        p += 8;
        left -= 8;
    }
    if (left > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, left);
        h = mix(h ^ word, 0xbf58476d1ce4e5b9ull);
    }
    h = mix(h, 0x94d049bb133111ebull);
    const auto key = static_cast<ImGuiID>(h ^ (h >> 32));
    // ImGui reads id 0 as no item, so that result becomes 1.
    return key != 0 ? key : 1;
}

std::optional<std::string> Memory::persisted(std::string_view key) const
{
    auto it = m_persisted.find(key);
    if (it == m_persisted.end())
        return std::nullopt;
    return it->second;
}

void Memory::set_persisted(std::string key, std::string value)
{
    auto it = m_persisted.find(key);
    // Storing an equal value leaves the flag alone, so a caller may set it every frame without
    // causing saves.
    if (it != m_persisted.end() && it->second == value)
        return;
    m_persisted[std::move(key)] = std::move(value);
    m_persisted_changed = true;
}

void Memory::remove_persisted(std::string_view key)
{
    auto it = m_persisted.find(key);
    if (it == m_persisted.end())
        return;
    m_persisted.erase(it);
    m_persisted_changed = true;
}

bool Memory::take_persisted_changed() { return std::exchange(m_persisted_changed, false); }

void Memory::load_persisted(std::map<std::string, std::string, std::less<>> entries)
{
    m_persisted = std::move(entries);
}

SettingsStore::SettingsStore(Memory& memory, std::optional<std::filesystem::path> file)
    : m_memory(memory)
    , m_file(std::move(file))
{
}

// Ini entries are line based, so a raw line break would cut one short. Doubling backslashes keeps
// a typed backslash and n distinct from an escaped newline.
std::string SettingsStore::escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string SettingsStore::unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end is kept as it is; before an unknown character it is dropped.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

void* SettingsStore::read_open(ImGuiContext*, ImGuiSettingsHandler* handler, const char* name)
{
    auto* self = static_cast<SettingsStore*>(handler->UserData);
    self->m_current_key = unescape(name);
    // ImGui hands this pointer to read_line as the entry; null would make it skip the section's
    // lines.
    return self;
}

void SettingsStore::read_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line)
{
    auto* self = static_cast<SettingsStore*>(entry);
    std::string_view text(line);
    if (!text.starts_with("value="))
        return;
    self->m_loading[self->m_current_key] = unescape(text.substr(6));
}

void SettingsStore::apply_all(ImGuiContext*, ImGuiSettingsHandler* handler)
{
    auto* self = static_cast<SettingsStore*>(handler->UserData);
    // With no entries read, the memory keeps what it already holds.
    if (!self->m_loading.empty())
        self->m_memory.load_persisted(std::exchange(self->m_loading, {}));
}

void SettingsStore::write_all(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out)
{
    auto* self = static_cast<SettingsStore*>(handler->UserData);
    for (const auto& [key, value] : self->m_memory.persisted_entries()) {
        const std::string name = escape(key);
        const std::string text = escape(value);
        out->appendf("[%s][%s]\nvalue=%s\n\n", SECTION, name.c_str(), text.c_str());
    }
}

void SettingsStore::attach(float auto_save_seconds)
{
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui does no file access itself and raises WantSaveIniSettings instead.
    io.IniFilename = nullptr;
    io.IniSavingRate = auto_save_seconds;

    ImGuiSettingsHandler handler;
    handler.TypeName = SECTION;
    handler.TypeHash = ImHashStr(SECTION);
    handler.ReadOpenFn = read_open;
    handler.ReadLineFn = read_line;
    handler.ApplyAllFn = apply_all;
    handler.WriteAllFn = write_all;
    handler.UserData = this;
    // Registration must precede loading, since the parser passes sections only to handlers it
    // already knows.
    g.SettingsHandlers.push_back(handler);

    if (!m_file)
        return;
    std::ifstream in(*m_file, std::ios::binary);
    if (!in)
        return; // first start
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    ImGui::LoadIniSettingsFromMemory(text.data(), text.size());
}

void SettingsStore::after_frame()
{
    // This only starts ImGui's countdown, so the write comes in a later frame.
    if (m_memory.take_persisted_changed())
        ImGui::MarkIniSettingsDirty();
    ImGuiIO& io = ImGui::GetIO();
    if (!io.WantSaveIniSettings)
        return;
    // ImGui leaves the flag up after saving to memory: reset it here.
    io.WantSaveIniSettings = false;
    save();
}

std::string SettingsStore::text() const
{
    std::size_t size = 0;
    const char* data = ImGui::SaveIniSettingsToMemory(&size);
    // The returned buffer belongs to ImGui and is reused by the next save, hence the copy.
    return std::string(data, size);
}

bool SettingsStore::save()
{
    const std::string content = text();
    ImGui::GetIO().WantSaveIniSettings = false;
    if (!m_file)
        return true;
    std::error_code ec;
    // An error here is ignored because the write below then fails and reports it.
    std::filesystem::create_directories(m_file->parent_path(), ec);
    if (auto failed = util::atomic_file::write(*m_file, content)) {
        logger()->warn("Could not save window settings: {}", failed.message());
        return false;
    }
    return true;
}

} // namespace tk
