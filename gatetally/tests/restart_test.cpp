// A connection kept open across runs survives a restart of the server: the
// next run opens it again. Run by scripts/test.d/30-gatetally-dmy on a server
// of its own, which GATETALLY_RESTART_SERVER (a shell command) restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "settlement.h"
#include "testdb.h"

namespace gatetally {
namespace {

namespace fs = std::filesystem;

class Quiet : public RunObserver {
  public:
    void log_line(const std::string &) override {}
    void progress_maximum(int) override {}
    void progress_position(int) override {}
};

TEST(ServerRestart, NextRunOpensTheConnectionAgain) {
    const char *restart = std::getenv("GATETALLY_RESTART_SERVER");
    ASSERT_TRUE(restart != nullptr && *restart != '\0')
        << "GATETALLY_RESTART_SERVER (a command that restarts the test server) is not set";
    fixture::TestDatabase db;
    db.add_pos("12");
    std::random_device random;
    const fs::path dir =
        fs::temp_directory_path() / ("gatetally-restart-" + std::to_string(random()));
    fs::create_directories(dir / "bank_report");
    db.write_server_file(dir / "server.ex");
    RunPaths paths{dir / "server.ex", dir / "bank_report"};

    Settlement settlement([] { return HourMinute{10, 30}; });
    Quiet quiet;
    ASSERT_NO_THROW(settlement.run(paths, quiet));
    ASSERT_EQ(std::system(restart), 0);

    const int id = db.add_payment({.pos = "12",
                                   .exit_time = "2018-10-30 08:00:00",
                                   .rep_content = fixture::report_record("M", "T", 0x10)});
    EXPECT_NO_THROW(settlement.run(paths, quiet));
    EXPECT_EQ(db.settled(id), "1");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace gatetally
