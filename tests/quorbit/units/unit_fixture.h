// Test fixture for Quorbit's units: a fresh scratch folder as current
// directory (where the log goes), a reset fake platform and clean globals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Urotcom.h"
#include "Urotpadrao.h"
#include "fake_dralixser.h"
#include "fake_win32.h"
#include "quorbit_log.h"
#include "scratch_dir.h"

class UnitFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<test_support::scratch_dir>("qrb-unit");
        inside_ = std::make_unique<test_support::current_dir_scope>(dir_->path());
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
        inside_.reset();
        dir_.reset();
    }

    static std::string readFile(const std::string& name) { return test_support::read_file(name); }

    // The log's messages, each with its prefix and time stamp removed
    // (the prefix is kept apart: "COM1", or "<none>" when the line has none).
    struct LogLine {
        std::string prefix;
        std::string message;
    };
    static std::vector<LogLine> logLines()
    {
        std::vector<LogLine> out;
        for (const auto& line : test_support::parse_quorbit_log(readFile("Quorbit.Log"))) {
            EXPECT_TRUE(line.well_formed) << "log line out of form: " << line.text.substr(0, 80);
            if (line.well_formed)
                out.push_back({line.has_prefix ? line.prefix : "<none>", line.message});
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

    std::unique_ptr<test_support::scratch_dir> dir_;
    std::unique_ptr<test_support::current_dir_scope> inside_;
};
