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
            static const std::regex form(R"(^(?:(.{0,4}) - )?\d\d/\d\d/\d{4} - \d\d:\d\d:\d\d:  ([\s\S]*)$)");
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, form)) << "log line out of form: " << line;
            LogLine l{m[1].matched ? m[1].str() : "<none>", m[2].str()};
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
