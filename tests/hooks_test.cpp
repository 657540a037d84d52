/*
 * Exercises the engine's hooks through the globals that steer them: the verbosity filter and
 * length limit of the log, the exception that ends a run, and the decision to go on synchronising.
 * Those globals outlive a test, so the fixture sets them to the same values before and after each
 * one. A test changes a global, calls a hook, then compares the returned value or the text its own
 * capture collected.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/hooks.h"
#include "support/log_capture.h"

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override { Verbosity = 2; AbortPending = false; SyncAttemptLimit = 16; }
    void TearDown() override { Verbosity = 2; AbortPending = false; SyncAttemptLimit = 16; }
    LogCapture log;
};

TEST_F(HooksTest, LevelFilterShowsUpToVerbosityAndLevelZeroAlways)
{
    Verbosity = 2;
    DiagPrintf(2, "shown %d\n", 2);
    DiagPrintf(3, "hidden\n");
    Verbosity = 0;
    DiagPrintf(0, "front end\n");
    DiagPrintf(1, "hidden too\n");
    EXPECT_EQ(log.Text(), "shown 2\nfront end\n");
}

TEST_F(HooksTest, FilteredMessageIsNotFormatted)
{
    // A %s with a bad pointer would crash if it were formatted.
    Verbosity = 1;
    DiagPrintf(2, "%s", reinterpret_cast<const char*>(1));
    EXPECT_EQ(log.Text(), "");
}

TEST_F(HooksTest, MessagesConcatenateWithoutAddedLineEnds)
{
    DiagPrintf(2, ".");
    DiagPrintf(2, ".");
    DiagPrintf(2, "\n");
    EXPECT_EQ(log.Text(), "..\n");
}

TEST_F(HooksTest, LongMessageIsCutSafelyAndKeepsItsLineEnd)
{
    std::string path(5000, 'x');
    DiagPrintf(1, "Can't open file %s\n", path.c_str());
    // The whole message would have 16 + 5000 + 1 = 5017 characters; the dots mark the cut and the
    // line feed is kept after them.
    const std::string& text = log.Text();
    EXPECT_LE(text.size(), 1999u);
    EXPECT_EQ(text.substr(0, 16), "Can't open file ");
    EXPECT_EQ(text.substr(text.size() - 4), "...\n");
}

TEST_F(HooksTest, LongMessageNeverEndsInsideAUtf8Character)
{
    std::string path;
    for (int i = 0; i < 1500; ++i) path += "\xC3\xA4";  // a-umlaut, two bytes each
    DiagPrintf(1, "x%s", path.c_str());
    const std::string& text = log.Text();
    ASSERT_EQ(text.size() % 2, 1u);  // "x" plus whole two-byte characters
    EXPECT_EQ(static_cast<unsigned char>(text.back()), 0xA4);
}

TEST_F(HooksTest, FailRunThrowsTheCode)
{
    try {
        FailRun(4106);
        FAIL() << "FailRun returned";
    } catch (const IspFailure& failure) {
        EXPECT_EQ(failure.Code, 4106);
    }
}

TEST_F(HooksTest, ContinueSyncCapsAtSixteenAttempts)
{
    for (int n = 0; n <= 15; ++n) EXPECT_EQ(ContinueSync(n), 1) << n;
    // With the limit at 16, attempts 0 to 15 go on and 16 stops.
    EXPECT_EQ(ContinueSync(16), 0);
    EXPECT_EQ(ContinueSync(-1), 1);
}

TEST_F(HooksTest, ContinueSyncConsumesAnAbortRequestOnce)
{
    AbortPending = true;
    EXPECT_EQ(ContinueSync(3), 0);
    // The request must be used up here, or it would stop later attempts too.
    EXPECT_FALSE(AbortPending.load());
    EXPECT_EQ(ContinueSync(3), 1);
}

TEST_F(HooksTest, ConsoleLimitLetsRetryCountGovern)
{
    // A limit of 0 lifts the cap, so even attempt 99 goes on, while an abort request still stops
    // attempt 0.
    SyncAttemptLimit = 0;
    EXPECT_EQ(ContinueSync(99), 1);
    AbortPending = true;
    EXPECT_EQ(ContinueSync(0), 0);
}
