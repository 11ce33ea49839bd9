// Request admission: whether a record taken from a printer's request queue
// is carried out. The one place that decides it; the worker (for every
// request, and for what waits when it ends) and the supervisor (for what
// waits in a queue it retires) ask admit() and nothing else.
//
// A record taken from a request queue is hostile until admit() accepts it.
// admit() judges it in this order and returns the first verdict that holds:
//   1. bad_size               not a whole record (text_size is not
//                             PRINTER_MSG_TEXT_SIZE).
//   2. client_gone            its reply queue does not exist (any more).
//      reply_private          the service's account may not inspect it.
//      reply_to_request_queue it has a key and was made or is owned by the
//                             service's account or root: a request queue
//                             of a dralixd, where a reply would be taken
//                             for a new request.
//      reply_private          the service's account may not write it.
//                             (Either way no reply could go there, so
//                             nothing is carried out for it.)
//   3. (accepted without a pledge) an untagged request whose reply queue
//                             every account may write (mode & 0002), or
//                             that the service's account made and owns
//                             (a queue of its own programs): the sender
//                             could have written there itself.
//   4. the pledge             any other request is carried out only when
//                             its pledge (dralix.h) for this printer's key
//                             was on its reply queue, equal to the request;
//                             the pledge is taken off, so no copy of the
//                             request is accepted again, and a request
//                             moved from another printer's queue finds
//                             none. Without it: unpledged (tagged) or
//                             reply_private (untagged).
//   5. reply_full             its reply queue has no room for the reply
//                             now: refused before the exchange, so that a
//                             full reply queue never holds the printer.
//   accept                    otherwise; the record's mtype is then the
//                             type of its reply (dralix_reply_mtype).
// No reply is sent and nothing is printed (a record of a pledge's type that
// is not this request's pledge is put back where it was); the caller prints
// the verdict's line (refusal_line) when its quiet-log kind is due.
#pragma once

#include "dralix_msg.h"
#include "quiet_log.h"

#include <cstddef>

enum class admission { accept, bad_size, client_gone, reply_private, reply_to_request_queue, unpledged, reply_full };

// Judges the record just taken from the request queue of `own_key`
// (`text_size`: the number of text bytes the take got). On accept,
// record->mtype becomes its reply's type.
admission admit(printer_msg* record, int text_size, int own_key);

// Who sent the record admit() last accepted, as its reply queue tells:
// for a request carried out on its pledge, the account that made the
// reply queue (its creator, which the pledge ties to the sender: only a
// writer of the queue can put the pledge there) and the process that last
// sent to the reply queue when the pledge was taken off (the one that put
// the pledge there). Without a pledge, neither is known: -1.
struct admitted_sender {
    long long uid = -1;
    long long pid = -1;
};
admitted_sender last_admitted_sender();

// The quiet-log kind under which a refusal's line is limited.
notice_kind notice_of(admission verdict);

// The line of a refusal for the printer `printer_name` (a verdict other
// than accept), into `out`; false for accept.
bool refusal_line(admission verdict, const char* printer_name, const printer_msg& record, int text_size, char* out,
                  std::size_t out_size);
