// A machine made by the real tkraid-lab in a temporary directory, the lab run
// on it, and a picture of every file of the machine to tell what a run
// changed.
#pragma once

#include "machine.h"
#include "port.h"
#include "support/lab_machine.h"
#include "support/tool_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tkraid::testing {

using Files = std::map<std::string, std::string>;

class LabTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(made_.Ok()); }
    void TearDown() override { port.reset(); }

    // tkraid-lab ARGS on this machine (named with --machine unless `named` is
    // false).
    tkraid::testing::ProcessResult Lab(std::vector<std::string> args, bool named = true) const {
        if (named) {
            args.insert(args.begin(), {"--machine", dir});
        }
        return tkraid::testing::RunProcess(tkraid::testing::TkraidLabBinary(), args);
    }
    // The content of every file of the machine but the lock files.
    Files Snapshot() const {
        Files files;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.rfind(".tkemu-lock-", 0) != 0) {
                files[entry.path().string()] = tkraid::testing::ReadFile(entry.path().string());
            }
        }
        return files;
    }
    std::shared_ptr<const tkemu::Machine> Machine() const {
        std::string error;
        auto machine = tkemu::LoadMachine(dir, &error);
        EXPECT_TRUE(machine) << error;
        return machine;
    }
    tkemu::Port &Port() {
        if (!port) {
            port = tkemu::OpenPort(dir, 0);
        }
        EXPECT_TRUE(port);
        return *port;
    }
    std::string Image(int disk) const { return dir + "/disks/c0d" + std::to_string(disk) + ".img"; }
    std::string Scratch(const std::string &name) const { return made_.Scratch(name); }

private:
    LabMachine made_{4, "1M"};

protected:
    const std::string dir = made_.Dir();
    std::unique_ptr<tkemu::Port> port;
};

} // namespace tkraid::testing
