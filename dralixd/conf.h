// Reading dralixd's configuration file arq_conf.dat: one check printer per line.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int CONF_MAX_PRINTERS = 60;
constexpr std::uint32_t CONF_OPT_DTROFF = 4;  // option word "#dtroff"

struct printer_conf {
    char printer_name[17];
    char tty_path[33];
    std::int32_t queue_key;
    std::uint32_t options;
    std::int32_t speed;  // termios speed code: B1200, B2400, B4800 or B9600
};

struct conf_table {
    std::int32_t num_printers;
    printer_conf printers[CONF_MAX_PRINTERS];
};

// Decimal reading: leading white space, optional sign, digits up to the
// first other character (at most n characters looked at); 0 without digits.
std::int32_t le_decimal(const char* text, std::size_t n);

int le_linha(std::FILE* f, printer_conf* p, int* fim);
int inic_conf(conf_table* table, const char* path);
int dralix_get_config(const char* name, const char* path, printer_conf* p, int* result_code);
