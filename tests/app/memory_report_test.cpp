/*
 * Checks the parsers for Linux process memory on fixed text and then one reading of the running
 * test process. The parsers take the text as an argument, so exact figures can be expected there;
 * the live reading allows only lower bounds.
 */
#include "app/memory_report.h"

#include <gtest/gtest.h>

namespace {

TEST(MemoryReport, ReadsStatusFieldsByTheirWholeName)
{
    // VmRSSx comes before VmRSS so that a match on the beginning of a line would return 1 instead
    // of 220416.
    const std::string status = "Name:\tsorvane-talv\nVmRSSx:\t1 kB\nVmRSS:\t  220416 kB\nRssAnon:\t  120000 kB\n"
                               "Threads:\t14\n";
    EXPECT_EQ(app::memory_report::status_field(status, "VmRSS"), 220'416u);
    EXPECT_EQ(app::memory_report::status_field(status, "RssAnon"), 120'000u);
    EXPECT_EQ(app::memory_report::status_field(status, "Threads"), 14u);
    EXPECT_EQ(app::memory_report::status_field(status, "RssFile"), 0u) << "absent";
    EXPECT_EQ(app::memory_report::status_field(status, "Vm"), 0u) << "a prefix is no field";
}

// The mapping's header line decides whether the Rss below it counts: 40000 for LLVM plus 12000 for
// swrast_dri.so gives 52000. Adding the Pss line as well would give 92000.
TEST(MemoryReport, CountsOnlyTheGlDriversResidentPages)
{
    const std::string smaps
        = "55d0c0000000-55d0c1000000 r-xp 00000000 08:01 12 /usr/bin/sorvane-talv\n"
          "Size:               16384 kB\n"
          "Rss:                 900 kB\n"
          "7f0000000000-7f0003000000 r-xp 00000000 08:01 34 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1\n"
          "Size:               49152 kB\n"
          "Rss:               40000 kB\n"
          "Pss:               40000 kB\n"
          "VmFlags: rd ex mr mw me\n"
          "7f0004000000-7f0005000000 rw-p 00000000 00:00 0 \n"
          "Rss:                5000 kB\n"
          "7f0006000000-7f0007000000 r-xp 00000000 08:01 56 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so\n"
          "Rss:               12000 kB\n"
          "7f0008000000-7f0009000000 rw-p 00000000 00:00 0 [heap]\n"
          "Rss:                7000 kB\n";
    EXPECT_EQ(app::memory_report::gl_driver_rss(smaps), 52'000u) << "LLVM and the DRI driver, not the anonymous maps";
}

TEST(MemoryReport, ReadsThisProcess)
{
    const auto figures = app::memory_report::read();
    EXPECT_GT(figures.vm_rss, 0u);
    EXPECT_GT(figures.pss, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_GT(figures.heap_in_use, 0u); // a sanitizer's allocator leaves glibc's figures at 0
#endif
    EXPECT_GE(figures.threads, 1u);
    const std::string text = app::memory_report::format(figures);
    // The newline in the searched text makes sure the whole number matches, not just its first
    // digits.
    EXPECT_NE(text.find("vm_rss_kb " + std::to_string(figures.vm_rss) + "\n"), std::string::npos) << text;
}

} // namespace
