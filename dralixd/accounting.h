// The accounting record: one line for every request a worker carried out
// or answered 1008, saying who asked which printer for what, and how it
// went. It never holds a byte of the payload (amounts, document numbers),
// only the command letter and the request's length.
//
// The line, without its line end:
//   CONTA: NAME em=YYYY-MM-DDTHH:MM:SS.mmmZ uid=U pid=P letra=L tamanho=N resultado=R tempo=S.mmm
// U and P are "desconhecido" when not known (an untagged request without
// a pledge); L is the letter when it is a visible ASCII character, else
// 0xNN; S is the exchange time in seconds.
//
// Under the journal (log.h) the record goes to it directly, at priority
// info (6), with the message id ACCOUNT_MESSAGE_ID and the fields
// DRALIX_PRINTER, DRALIX_UID, DRALIX_PID, DRALIX_LETTER (two hex digits),
// DRALIX_LENGTH, DRALIX_RESULT and DRALIX_EXCHANGE_MS; when the journal
// cannot be reached, the line goes to standard error with the journal's
// info prefix "<6>". Anywhere else the line is written to standard error.
// DRALIXD_ACCOUNTING=off turns the records off.
#pragma once

#include <string>

// The records' message id in the journal.
constexpr const char* ACCOUNT_MESSAGE_ID = "6e0b3c1f2a9d4e57b8c4d2a1f03e9b76";

// What is known of the sender: -1 for unknown.
struct account_record {
    const char* printer = "";
    long long wall_ms = 0;      // when the request was answered (ms since the epoch)
    long long uid = -1;
    long long pid = -1;
    unsigned char letter = 0;
    int length = 0;             // payload_len as the request came
    int result = 0;             // result_code of the reply
    long long exchange_us = 0;  // from taking the line to giving it up
};

// Whether records are written: not when DRALIXD_ACCOUNTING is "off".
// Looked at once per process.
bool accounting_on();

// The record's line, without its line end.
std::string account_line(const account_record& record);

// Writes one record, as the header says (when accounting_on()).
void write_account_record(const account_record& record);

// The record of the request a worker just answered with `result`, sent
// by the sender admit() last accepted (last_admitted_sender, admission.h):
// `letter` and `length` as the request came, `exchange_us` the time from
// taking the line to giving it up; stamped now.
void account_request(const char* printer, int letter, int length, int result, long long exchange_us);
