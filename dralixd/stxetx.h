// The STX/ETX link to a check printer over one serial port per process.
#pragma once

int inic_stxetx(const char* path, int speed, int dtroff);
void stop_stxetx();
int trans_stxetx(const unsigned char* data, int length, int timeout);
int rec_stxetx(unsigned char* dest, int* length, int timeout);

// 1 once an exchange has found the device gone (hang-up); cleared by inic_stxetx.
int stxetx_port_lost();

// Reads and discards what the line brings until it has been quiet for
// `quiet_ms`, or `limit_ms` have passed, or the device is gone.
void stxetx_drain(int quiet_ms, int limit_ms);
