/*
 * Exercises loading and saving of the audio preferences against a real file in a temporary data
 * folder, found through an environment variable. Loading never reports an error: it clamps numbers
 * that are out of range and falls back to the defaults for a file it cannot accept. Saving writes
 * what it is given and does report failure, so range checks happen only on the way back in. The
 * tests write raw text to probe load, and read raw text to pin down what save produces.
 */
#include "playback/audio_preferences.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace {

using playback::audio_preferences::AudioPreferences;

class AudioPreferencesFile : public ::testing::Test {
protected:
    // The data folder is named but not created, so the missing-file test runs without the folder
    // too.
    void SetUp() override { env.set("SORVANE_TALV_DATA_DIR", (m_dir / "data").c_str()); }
    std::filesystem::path file() const { return m_dir / "data" / "audio-preferences.json"; }
    void write(const std::string& text)
    {
        std::filesystem::create_directories(file().parent_path());
        // The temporary stream closes at the end of the statement, so the text is on file before
        // load opens it.
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string read() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Declared before env and so destroyed after it: the variable is put back while the folder it
    // names still exists.
    test_support::TempDir m_dir;
    test_support::ScopedEnv env; // put back after each test
};

const AudioPreferences DEFAULTS { 1.0f, 0.0f, 3, 1.0f };

TEST_F(AudioPreferencesFile, MissingFileGivesDefaults) { EXPECT_EQ(playback::audio_preferences::load(), DEFAULTS); }

TEST_F(AudioPreferencesFile, LoadRepairsAndRejects)
{
    struct Case {
        std::string text;
        AudioPreferences expected;
    };
    // Finite numbers are clamped: rate to 0.92–1.08, mix and volume to 0–1, preset to at most 5,
    // so the first row's 2.0, -1.0, 9 and 1.5 become 1.08, 0, 5 and 1. A number beyond float takes
    // its default instead, which is why -1e39 gives volume 1.0 and not 0. Unknown keys and key
    // order do not matter, and an array is read by position. A preset of 9 is repaired, but 256,
    // -1 and 1.5 reject the file.
    const Case cases[] = {
        { R"({"rate":2.0,"mix":-1.0,"preset":9,"volume":1.5})", { 1.08f, 0.0f, 5, 1.0f } },
        { R"({"rate":0.5,"mix":0.25,"preset":1,"volume":0.5})", { 0.92f, 0.25f, 1, 0.5f } },
        { R"({"volume":0.5,"preset":0,"mix":1,"rate":1.01,"theme":"dark"})", { 1.01f, 1.0f, 0, 0.5f } },
        { R"([1.02,0.5,4,0.25])", { 1.02f, 0.5f, 4, 0.25f } },
        { R"({"rate":1e39,"mix":0.1,"preset":2,"volume":-1e39})", { 1.0f, 0.1f, 2, 1.0f } }, // beyond float
        // One bad thing discards the whole file.
        { R"({"rate":1.02,"mix":0.5,"preset":4})", DEFAULTS },
        { R"({"rate":1.02,"mix":0.5,"preset":4,"volume":0.5,"mix":0.1})", DEFAULTS },
        { R"({"rate":1.02,"mix":0.5,"preset":256,"volume":0.5})", DEFAULTS },
        { R"({"rate":1.02,"mix":0.5,"preset":-1,"volume":0.5})", DEFAULTS },
        { R"({"rate":1.02,"mix":0.5,"preset":1.5,"volume":0.5})", DEFAULTS },
        { R"({"rate":null,"mix":0.5,"preset":4,"volume":0.5})", DEFAULTS },
        { R"({"rate":"1.0","mix":0.5,"preset":4,"volume":0.5})", DEFAULTS },
        { R"([1.02,0.5,4])", DEFAULTS },
        { R"({"rate":1.02,"mix":0.5,"preset":4,"volume":0.5} x)", DEFAULTS },
        { R"({"rate":1.02,"mix":0.5,)", DEFAULTS },
        { "", DEFAULTS },
        { "\xff\xfe", DEFAULTS },
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(playback::audio_preferences::load(), c.expected) << c.text;
    }
    // A folder in place of the file, and no data folder at all.
    std::filesystem::remove(file());
    std::filesystem::create_directories(file());
    EXPECT_EQ(playback::audio_preferences::load(), DEFAULTS);
    env.set("SORVANE_TALV_DATA_DIR", "");
    EXPECT_EQ(playback::audio_preferences::load(), DEFAULTS);
}

TEST_F(AudioPreferencesFile, SaveWritesCompactShortestFormAndRoundTrips)
{
    ASSERT_TRUE(playback::audio_preferences::save({ 1.0f, 0.0f, 3, 1.0f }));
    EXPECT_EQ(read(), R"({"rate":1.0,"mix":0.0,"preset":3,"volume":1.0})");
    // 0.92f has no exact binary form; the shortest digits that read back to the same float are
    // written, not its longer exact value.
    ASSERT_TRUE(playback::audio_preferences::save({ 0.92f, 0.25f, 5, 1e-7f }));
    EXPECT_EQ(read(), R"({"rate":0.92,"mix":0.25,"preset":5,"volume":1e-07})");
    // Values are written as given; loading repairs them.
    ASSERT_TRUE(playback::audio_preferences::save({ 3.0f, std::numeric_limits<float>::quiet_NaN(), 200, 0.5f }));
    EXPECT_EQ(read(), R"({"rate":3.0,"mix":null,"preset":200,"volume":0.5})");
    // NaN was written as null, which rejects the whole file, so rate 3.0 comes back as the default
    // 1.0 and is not clamped to 1.08.
    EXPECT_EQ(playback::audio_preferences::load(), DEFAULTS);

    // Every value in range comes back bit for bit.
    for (float rate = 0.92f; rate <= 1.08f; rate = std::nextafter(rate + 0.0013f, 2.0f)) {
        // Each field stays within its range, or load would clamp it and the comparison would fail:
        // over the loop mix runs from about 0.003 to 0.163, volume from 1.0 down to about 0.52,
        // and the remainder keeps preset below 6.
        const AudioPreferences p { rate, rate - 0.9172f, std::uint8_t(int(rate * 1000) % 6), 1.0f - (rate - 0.92f) * 3 };
        ASSERT_TRUE(playback::audio_preferences::save(p));
        ASSERT_EQ(playback::audio_preferences::load(), p) << read();
    }
    // No temporary file stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A save killed half-way leaves its temporary file; the next run's first save removes it.
TEST_F(AudioPreferencesFile, FirstSaveRemovesTemporariesOfKilledSaves)
{
    // Also creates the data folder, which the leftover file below needs.
    write("{}");
    const auto killed = file().parent_path() / ".audio-preferences.json.tmp-1-0-killed";
    std::ofstream(killed) << "{\"vol";
    ASSERT_TRUE(playback::audio_preferences::save(DEFAULTS));
    EXPECT_FALSE(std::filesystem::exists(killed));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(AudioPreferencesFile, SaveFailuresKeepTheOldFile)
{
    env.set("SORVANE_TALV_DATA_DIR", "");
    auto no_root = playback::audio_preferences::save(DEFAULTS);
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().message, "SORVANE_TALV_DATA_DIR cannot be empty");

    // The data folder is a file.
    std::ofstream(m_dir / "plain") << "x";
    // Nothing can be created beneath a regular file, so the save has to fail.
    env.set("SORVANE_TALV_DATA_DIR", (m_dir / "plain").c_str());
    EXPECT_FALSE(playback::audio_preferences::save(DEFAULTS));

    // A folder that cannot be written keeps the previous file intact.
    env.set("SORVANE_TALV_DATA_DIR", (m_dir / "data").c_str());
    ASSERT_TRUE(playback::audio_preferences::save({ 1.05f, 0.5f, 2, 0.75f }));
    const auto before = read();
    if (::geteuid() != 0) { // root writes anyway
        ::chmod(file().parent_path().c_str(), 0555);
        auto denied = playback::audio_preferences::save(DEFAULTS);
        ::chmod(file().parent_path().c_str(), 0755);
        // Checked only after the folder's mode is restored, because a failing ASSERT leaves the
        // test at once and would leave the folder unwritable.
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().message, "Permission denied");
    }
    EXPECT_EQ(read(), before);
}

} // namespace
