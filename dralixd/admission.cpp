// Request admission: one verdict for each record taken from a request queue.
#include "admission.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Each refusal's line, up to the bracket that names the printer and the
// reply queue (the record's size for bad_size), and the quiet-log kind
// that limits it.
struct verdict_row {
    admission verdict;
    const char* text;
    notice_kind kind;
};

constexpr std::array<verdict_row, 6> REFUSALS{{
    {admission::bad_size, "ERRO: Pedido de tamanho incorreto descartado", notice_kind::bad_size},
    {admission::client_gone, "ERRO: Fila de resposta inexistente, pedido nao executado",
     notice_kind::client_gone},
    {admission::reply_private, "ERRO: Fila de resposta privada de outro usuario, pedido nao executado",
     notice_kind::reply_private},
    {admission::reply_to_request_queue, "ERRO: Fila de resposta e fila de pedidos, pedido nao executado",
     notice_kind::reply_to_request_queue},
    {admission::unpledged, "ERRO: Pedido sem penhor na fila de resposta, nao executado",
     notice_kind::unpledged},
    {admission::reply_full, "ERRO: Fila de resposta cheia, pedido nao executado", notice_kind::reply_full},
}};

constexpr const verdict_row* row_of(admission verdict) {
    for (const verdict_row& r : REFUSALS) {
        if (r.verdict == verdict) return &r;
    }
    return nullptr;
}

constexpr bool every_refusal_has_a_row() {
    for (admission v : {admission::bad_size, admission::client_gone, admission::reply_private,
                        admission::reply_to_request_queue, admission::unpledged, admission::reply_full}) {
        if (row_of(v) == nullptr) return false;
    }
    return row_of(admission::accept) == nullptr;
}
static_assert(every_refusal_has_a_row(), "each refusal has its line");

// Whether this process's groups include `gid`.
bool in_group(gid_t gid) {
    if (gid == getegid()) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = getgroups(n, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    }
    return false;
}

// Whether the system lets this process put a record on the queue, by the
// rule it applies itself: owner or creator, then group, then others; root
// may write anywhere.
bool may_write(const msqid_ds& info) {
    const uid_t self = geteuid();
    if (self == 0) return true;
    const unsigned mode = info.msg_perm.mode;
    if (info.msg_perm.uid == self || info.msg_perm.cuid == self) return (mode & 0200) != 0;
    if (in_group(info.msg_perm.cgid) || in_group(info.msg_perm.gid)) return (mode & 0020) != 0;
    return (mode & 0002) != 0;
}

// Whether one more whole record fits on the queue now, as msgsnd counts.
bool has_room(const msqid_ds& info) {
    return info.msg_cbytes + PRINTER_MSG_TEXT_SIZE <= info.msg_qbytes && info.msg_qnum + 1 <= info.msg_qbytes;
}

// A pledge as the reply queue holds it (dralix.h): the request's text,
// and for an untagged request the printer's key after it.
struct pledge_msg {
    long mtype;
    unsigned char text[PRINTER_MSG_TEXT_SIZE];
    std::int32_t key;
};

// Takes the pledge of `request` for the printer of `own_key` off the
// request's reply queue, without waiting: true when one equal to the
// request was there. A record of the pledge's type that is not this
// request's pledge is put back: it stays its sender's.
bool take_pledge(const printer_msg& request, int own_key) {
    const long type = dralix_pledge_mtype(&request, own_key);
    pledge_msg p;
    const ssize_t n = msgrcv(request.reply_queue, &p, DRALIX_PLEDGE_UNTAGGED_SIZE, type, IPC_NOWAIT);
    if (n < 0) return false;
    const bool untagged = type == DRALIX_PLEDGE_UNTAGGED;
    const ssize_t size = untagged ? DRALIX_PLEDGE_UNTAGGED_SIZE : PRINTER_MSG_TEXT_SIZE;
    const bool equal =
        n == size && std::memcmp(p.text, reinterpret_cast<const unsigned char*>(&request) + sizeof(long),
                                 PRINTER_MSG_TEXT_SIZE) == 0;
    if (equal && (!untagged || p.key == own_key)) return true;
    (void)msgsnd(request.reply_queue, &p, static_cast<std::size_t>(n), IPC_NOWAIT);
    return false;
}

// The sender of the record being judged, or last accepted.
admitted_sender sender;

}  // namespace

admitted_sender last_admitted_sender() { return sender; }

admission admit(printer_msg* record, int text_size, int own_key) {
    sender = admitted_sender{};
    if (text_size != PRINTER_MSG_TEXT_SIZE) return admission::bad_size;
    const int queue = record->reply_queue;
    if (queue < 0) return admission::client_gone;
    msqid_ds info{};
    if (msgctl(queue, IPC_STAT, &info) != 0) {
        // A queue the service may not inspect is there, but no reply of
        // its could be made sure of: judged now, not after the exchange.
        return errno == EINVAL || errno == EIDRM ? admission::client_gone : admission::reply_private;
    }
    const uid_t self = geteuid();
    const auto service = [self](uid_t u) { return u == self || u == 0; };
    // Request queues have a key and are made (or adopted) by the service's
    // account or root; reply queues have none (IPC_PRIVATE).
    if (info.msg_perm.__key != IPC_PRIVATE && (service(info.msg_perm.cuid) || service(info.msg_perm.uid))) {
        return admission::reply_to_request_queue;
    }
    if (!may_write(info)) return admission::reply_private;

    const bool tagged = dralix_mtype_tagged(record->mtype);
    const bool open_to_all = (info.msg_perm.mode & 0002) != 0;
    const bool services_own = info.msg_perm.uid == self && info.msg_perm.cuid == self;
    if (tagged || !(open_to_all || services_own)) {
        // The sender shows that it could write the reply queue itself,
        // and that it sent the request to this printer.
        if (!take_pledge(*record, own_key)) return tagged ? admission::unpledged : admission::reply_private;
        // The pledge made room; look again.
        if (msgctl(queue, IPC_STAT, &info) != 0) return admission::client_gone;
        sender.uid = static_cast<long long>(info.msg_perm.cuid);
        sender.pid = static_cast<long long>(info.msg_lspid);
    }
    if (!has_room(info)) return admission::reply_full;
    // Derived from the request as it came, before serving changes it.
    record->mtype = dralix_reply_mtype(record);
    return admission::accept;
}

notice_kind notice_of(admission verdict) {
    const verdict_row* r = row_of(verdict);
    return r != nullptr ? r->kind : notice_kind::bad_size;
}

bool refusal_line(admission verdict, const char* printer_name, const printer_msg& record, int text_size, char* out,
                  std::size_t out_size) {
    const verdict_row* r = row_of(verdict);
    if (r == nullptr) return false;
    if (verdict != admission::bad_size) {
        std::snprintf(out, out_size, "%s [%s: %d]", r->text, printer_name, record.reply_queue);
    } else if (text_size > PRINTER_MSG_TEXT_SIZE) {
        // Taken cut: its real size is not known.
        std::snprintf(out, out_size, "%s [%s: mais de %d bytes]", r->text, printer_name, PRINTER_MSG_TEXT_SIZE);
    } else {
        std::snprintf(out, out_size, "%s [%s: %d bytes]", r->text, printer_name, text_size);
    }
    return true;
}
