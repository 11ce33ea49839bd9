// Test fixture for Quorbit's units: a fresh temp folder as current
// directory (where the log goes), a reset fake port and clean globals.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Urotcom.h"
#include "Urotpadrao.h"
#include "fake_port.h"

class UnitFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/qrb-unit-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::current_path(dir_);
        fake::reset();
        TipoImpressora = 0;
        ExibeTela = 0;
        for (auto& h : Portas.HandlePorta)
            h = nullptr;
        for (auto& c : Portas.ConfigPorta)
            c.clear();
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }

    static std::string readFile(const std::string& name)
    {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The log's messages, each with its prefix and time stamp removed
    // (the prefix is kept apart: "COM1", or "<none>" when the line has none).
    struct LogLine {
        std::string prefix;
        std::string message;
    };
    // "dd/mm/yyyy - hh:nn:ss: " and the blank before the message.
    static constexpr std::size_t kStampSize = 23;
    static bool isStamp(const std::string& line, std::size_t at)
    {
        static const std::regex form(R"(\d\d/\d\d/\d{4} - \d\d:\d\d:\d\d:  )");
        return line.size() >= at + kStampSize + 1 &&
               std::regex_match(line.begin() + static_cast<long>(at),
                                line.begin() + static_cast<long>(at + kStampSize + 1), form);
    }
    static std::vector<LogLine> logLines()
    {
        std::vector<LogLine> out;
        std::string all = readFile("Quorbit.Log");
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find("\r\n", pos);
            if (end == std::string::npos)
                end = all.size();
            std::string line = all.substr(pos, end - pos);
            pos = end + 2;
            LogLine l{"<none>", ""};
            std::size_t stamp = 0;
            if (!isStamp(line, 0)) {
                // A prefix of up to four characters and " - " stand first.
                const std::size_t dash = line.find(" - ");
                EXPECT_TRUE(dash != std::string::npos && dash <= 4 && isStamp(line, dash + 3))
                    << "log line out of form: " << line.substr(0, 80);
                if (dash == std::string::npos)
                    continue;
                l.prefix = line.substr(0, dash);
                stamp = dash + 3;
            }
            l.message = line.substr(std::min(line.size(), stamp + kStampSize + 1));
            out.push_back(l);
        }
        return out;
    }
    static std::vector<std::string> logMessages()
    {
        std::vector<std::string> out;
        for (auto& l : logLines())
            out.push_back(l.message);
        return out;
    }

    std::filesystem::path previous_;
    std::string dir_;
};
