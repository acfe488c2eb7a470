// The SDO client: expedited and segmented CiA 301 transfers over up to 128 client channels bound to
// the dictionary's 0x1280-0x12FF objects. The protocol runs on the process thread; the application
// starts a transfer and polls its state or gets a completion callback.
//
// Late answers. An SDO frame carries no transaction number: once a transfer ended without the answer
// to its last request (a time-out, an abort, a frame that was no answer to it), that answer may still
// come and would read as the answer to the next request about the same object. So the client notes
// the answers it is owed, in the order of their requests. A server answers a channel's requests one
// at a time in the order they came, and CAN keeps one transmitter's frames in order: an answer that
// can only be the answer to a later request settles every owed one (it came before, or never will).
// What holds:
// - A transfer of an object no owed request named goes out as ever. Its first answer names that
//   object and settles everything owed; frames before it that answer owed requests are passed over.
// - A transfer of an object an owed request named first reads a probe, an object no owed request
//   named. It starts once the probe's answer came, or once late answers settled what its object was
//   owed (the probe's answer is owed then). An unanswered probe fails its transfer and is owed in
//   turn; a short write still goes out after it (a drive that hears but does not answer still takes
//   a stop), and fails all the same.
// - A client that owes kOwedMost answers folds them into a barrier (see kOwedMost).
// - What a server owes stays with its COB-IDs: across a redefinition, an undefinition, a client
//   disabled by an invalid COB-ID and a restart of the stack (see Park).
// - A client that owes nothing sends no probe: no frame and no wait more than before.
#include "Sdoc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Ccm.h"
#include "SdoChannel.h"

namespace kinetra::nodestack {
namespace {

using namespace sdo;

constexpr std::uint16_t kFirstClient = 0x1280;
constexpr std::uint16_t kLastClient = 0x12FF;

// Client states.
enum : std::uint32_t {
    kUnusable = 0,
    kIdle = 1,
    kDownloadToStart = 2,
    kExpeditedDownload = 3,
    kSegmentedDownload = 4,
    kUploadToStart = 5,
    kShortUpload = 6,
    kSegmentedUpload = 7,
    kAbortToSend = 18,
    kFinish = 19,
    kLongUpload = 135,
    kProbe = 136,  // the probe that settles owed answers is out; the transfer's request follows
};

// What the last request a client sent waits for.
enum class Expect : std::uint8_t {
    kNothing,
    kUploadInitiate,
    kDownloadInitiate,
    kUploadSegment,
    kDownloadSegment,
    kProbe,  // an upload initiate of a probe object
};

// An object's multiplexer.
struct Object {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    bool operator==(const Object&) const = default;
    bool operator<(const Object& o) const {
        return index != o.index ? index < o.index : subindex < o.subindex;
    }
};

Object ObjectOf(const std::uint8_t* frame) {
    return {Index(frame), frame[3]};
}

// The objects the probes read, the first one no owed request named: the device type, the identity
// and the error register, which every server has, then subindexes the device type does not have (a
// server's abort names them as well as a value would). There are more than a client notes owed
// answers, so one is always free.
constexpr Object kKnownProbes[] = {{0x1000, 0}, {0x1018, 1}, {0x1001, 0}, {0x1018, 2},
                                   {0x1018, 3}, {0x1018, 4}, {0x1018, 0}};
constexpr std::size_t kKnownProbeCount = std::size(kKnownProbes);
constexpr std::size_t kProbeCount = kKnownProbeCount + 255;

Object ProbeObject(std::size_t position) {
    return position < kKnownProbeCount
               ? kKnownProbes[position]
               : Object{0x1000, static_cast<std::uint8_t>(position - kKnownProbeCount + 1)};
}

// An answer a client is owed: what its request waited for, about which object; `count` requests in
// a row that wait for the same (the reads of a barrier's probe) share an entry.
struct OwedAnswer {
    Expect expect;
    Object object;
    std::uint32_t count = 1;
};

// The most answers a client notes owed. A transfer of a client that owes that many folds them into
// a barrier: it keeps only the objects they named, once each. An answer that names another object
// (an initiate's answer or an abort) can only answer a request sent after them: it settles them all.
// So can a frame naming one of those objects once as many such frames came as there were forgotten
// requests (each brings one answer at most; frames naming other objects are not counted).
//
// Behind the barrier a transfer of an object none of them named goes out as ever. One of a named
// object reads a probe, an object none of them named, the same one each time until a read of it is
// answered (a short write still goes out after its probe, as ever). The transfer after an unanswered
// probe goes out without it; so do the next kWithoutSilentProbe once the server answered something
// while the probe went unanswered (a server silent on an object it lacks); then the probe is read
// again. What went out behind the barrier is noted owed as ever (requests alike in a row share an
// entry). A client that went unanswered for long gets back in step once its server answers the
// probe or any other object, or has sent as many frames naming the kept objects as there were
// forgotten requests; what it notes stays bounded by the objects it asked about.
//
// A server silent on every probe object and asked only about kept objects cannot be told in step:
// it looks like one that answers each request one transfer late. A frame that came while a
// transfer without the probe waited counts against the forgotten requests, and that transfer's own
// answer is still owed: either may be the one that came.
//
// What a server owes stays with its COB-IDs: a client defined to another server, undefined,
// disabled by an invalid COB-ID, or left by a stack that ends parks it as such a barrier, and the
// client defined to that server next, in this stack or the next one, stands behind it.
constexpr std::size_t kOwedMost = 255;
static_assert(kProbeCount > kOwedMost);

// What the client keeps for each record beside it (the record's layout is the application's).
struct ClientExtra {
    // The running segmented upload's server announced its size (bytes left counts down from it),
    // so its last segment must bring exactly the bytes left.
    bool sizeAnnounced = false;
    Expect awaited = Expect::kNothing;  // the answer the last request sent waits for
    Object probe;                       // the running probe's object
    // The answers owed, in the order of their requests, and the COB-IDs they come on: a client
    // defined to another server owes none.
    std::vector<OwedAnswer> owed;
    std::uint32_t owedServerToClient = 0;
    std::uint32_t owedClientToServer = 0;
    // A barrier stands before the owed answers (see kOwedMost) while it names objects: `probe` is
    // its probe's. `forgottenAnswers` counts the frames its requests may still bring (one each at
    // most); once that many came, the next can only answer a later request.
    std::vector<Object> forgotten;
    std::size_t forgottenAnswers = 0;
    // Behind the barrier: its probe's last read went unanswered, and how many transfers of owed
    // objects go out without the probe before it is read again (see ProbeFirst).
    bool probeUnanswered = false;
    std::uint8_t withoutProbe = 0;
};

// The transfers behind a barrier that go out without its probe once the server answered something
// while the probe went unanswered (a server silent on an object it lacks), before the probe is read
// again (the server may have lost that read only).
constexpr std::uint8_t kWithoutSilentProbe = 3;

// A barrier parked with the COB-IDs of the server that owes it.
struct Parked {
    std::uint32_t serverToClient = 0;
    std::uint32_t clientToServer = 0;
    std::vector<Object> forgotten;
    std::size_t forgottenAnswers = 0;
};

struct Module {
    SdocClient* clients = nullptr;
    std::uint8_t count = 0;
    std::uint32_t defaultTimeout = kDefaultTimeout;
    std::array<ClientExtra, 256> extra{};
    std::vector<Parked> parked;  // kept from one stack to the next
};

Module& S() {
    return Persistent<Module>();
}

ClientExtra& X(const SdocClient& c) {
    return S().extra[static_cast<std::size_t>(&c - S().clients)];
}

bool Waiting(std::uint32_t state) {
    return state == kExpeditedDownload || state == kSegmentedDownload || state == kShortUpload ||
           state == kSegmentedUpload || state == kLongUpload || state == kProbe;
}

// The transfer is set up and its first frame (or the probe before it) is to go (StartStep).
void ToStart(SdocClient& c) {
    c.state = c.direction == SDO_DOWNLOAD ? kDownloadToStart : kUploadToStart;
}

bool Running(const SdocClient& c) {
    return c.state != kUnusable && c.state != kIdle;
}

bool HasCob(const SdocClient& c) {
    return c.receiveHandle != COB_NO_HANDLE || c.transmitHandle != COB_NO_HANDLE;
}

// A client by its bound index 0x1280-0x12FF or by its server's node id 1-127. Every client starts
// with the same default node id, so a node id picks the first defined client of that server before
// an undefined one.
SdocClient* Find(std::uint16_t client) {
    Module& s = S();
    if (s.clients == nullptr) {
        return nullptr;
    }
    const bool byIndex = client >= kFirstClient && client <= kLastClient;
    if (!byIndex && (client == 0 || client > kMaxNodeId)) {
        return nullptr;
    }
    SdocClient* undefined = nullptr;
    for (std::uint8_t i = 0; i < s.count; ++i) {
        SdocClient& c = s.clients[i];
        if (byIndex) {
            if (c.clientIndex == client) {
                return &c;
            }
        } else if (c.clientIndex != 0 && c.serverNodeId == client) {
            if (HasCob(c)) {
                return &c;
            }
            if (undefined == nullptr) {
                undefined = &c;
            }
        }
    }
    return undefined;
}

// Starts a frame of the transfer's object.
void Begin(SdocClient& c, std::uint8_t command) {
    BeginFrame(c.transmitData, command, c.index, c.subindex);
}

// Sends the prepared frame, a request that waits for `expect`, and notes the time; a refused send
// ends the transfer.
bool Send(SdocClient& c, Expect expect) {
    c.lastSent = CcmGetTime();
    if (c.transmitHandle == COB_NO_HANDLE || c.transmitData == nullptr ||
        CobSend(c.transmitHandle, 1) != CCM_OK) {
        c.abortCode = SDO_ABORT_SEND;
        c.reportedState = SDO_ABORTED_BY_CLIENT;
        c.state = kFinish;
        return false;
    }
    X(c).awaited = expect;
    return true;
}

// An abort frame about `object`; the server answers none.
void SendAbortOf(SdocClient& c, Object object, std::uint32_t code) {
    if (c.transmitData == nullptr || c.transmitHandle == COB_NO_HANDLE) {
        return;
    }
    BeginFrame(c.transmitData, 0x80, object.index, object.subindex);
    PutU32(c.transmitData + 4, code);
    CobSend(c.transmitHandle, 1);
}

// The abort of the transfer, about the object of its request that is out: the probe's while it probes.
void SendAbort(SdocClient& c) {
    const ClientExtra& x = X(c);
    SendAbortOf(c, x.awaited == Expect::kProbe ? x.probe : Object{c.index, c.subindex}, c.abortCode);
}

// --- owed answers -----------------------------------------------------------------------------

// Whether `rx` can be the answer to a request that waited for `expect` about `object`: an initiate's
// answer or an abort names the object; a segment's answer names none.
bool Answers(Expect expect, Object object, const std::uint8_t* rx) {
    const std::uint8_t command = rx[0] >> 5;
    const bool named = ObjectOf(rx) == object;
    const bool aborted = rx[0] == 0x80 && named;
    switch (expect) {
        case Expect::kUploadInitiate:
        case Expect::kProbe:
            return aborted || (command == 2 && named);
        case Expect::kDownloadInitiate:
            return aborted || (command == 3 && named);
        case Expect::kUploadSegment:
            return aborted || command == 0;
        case Expect::kDownloadSegment:
            return aborted || command == 1;
        case Expect::kNothing:
            break;
    }
    return false;
}

bool Forgotten(const ClientExtra& x, Object object) {
    return std::binary_search(x.forgotten.begin(), x.forgotten.end(), object);
}

// Whether an owed request, or one a barrier forgot, named `object`.
bool IsOwed(const ClientExtra& x, Object object) {
    return Forgotten(x, object) || std::any_of(x.owed.begin(), x.owed.end(),
                                               [object](const OwedAnswer& a) { return a.object == object; });
}

// The object of the next probe: the first that no owed request named (there is one: a client owes
// fewer answers than there are probe objects when it sends a probe).
Object NextProbe(const ClientExtra& x) {
    std::size_t position = 0;
    while (IsOwed(x, ProbeObject(position)) && position + 1 < kProbeCount) {
        ++position;
    }
    return ProbeObject(position);
}

// A request ended without its answer (the last one a transfer sent, or the probe before it): the
// answer it waited for is owed.
void NoteOwed(SdocClient& c) {
    ClientExtra& x = X(c);
    const Expect awaited = std::exchange(x.awaited, Expect::kNothing);
    if (awaited == Expect::kNothing) {
        return;
    }
    if (x.owed.empty() && x.forgotten.empty()) {
        x.owedServerToClient = c.cobIdServerToClient;
        x.owedClientToServer = c.cobIdClientToServer;
    }
    const OwedAnswer owed{awaited, awaited == Expect::kProbe ? x.probe : Object{c.index, c.subindex}};
    if (!x.owed.empty() && x.owed.back().expect == owed.expect && x.owed.back().object == owed.object) {
        ++x.owed.back().count;  // requests in a row alike (the reads of a barrier's probe)
        return;
    }
    // A request goes out only while the client notes fewer than kOwedMost (behind a barrier, its
    // probe's reads share entries).
    x.owed.push_back(owed);
}

// Forgets the barrier.
void ClearBarrier(ClientExtra& x) {
    x.forgotten.clear();
    x.forgottenAnswers = 0;
    x.probeUnanswered = false;
    x.withoutProbe = 0;
}

// Forgets every owed answer, and the barrier.
void ForgetOwed(ClientExtra& x) {
    x.owed.clear();
    ClearBarrier(x);
}

// Adds `object` to the sorted objects of a barrier, once.
void AddObject(std::vector<Object>& objects, Object object) {
    const auto at = std::lower_bound(objects.begin(), objects.end(), object);
    if (at == objects.end() || !(*at == object)) {
        objects.insert(at, object);
    }
}

// Folds the owed answers and a parked barrier's into the barrier.
void Fold(ClientExtra& x, const Parked& more) {
    for (const OwedAnswer& a : x.owed) {
        AddObject(x.forgotten, a.object);
        x.forgottenAnswers += a.count;
    }
    for (const Object object : more.forgotten) {
        AddObject(x.forgotten, object);
    }
    x.forgottenAnswers += more.forgottenAnswers;
    x.owed.clear();
}

// The client leaves the server it owes answers to: they are parked with its COB-IDs.
void Park(ClientExtra& x) {
    if (!x.owed.empty() || !x.forgotten.empty()) {
        std::vector<Parked>& parked = S().parked;
        auto p = std::find_if(parked.begin(), parked.end(), [&x](const Parked& q) {
            return q.serverToClient == x.owedServerToClient && q.clientToServer == x.owedClientToServer;
        });
        if (p == parked.end()) {
            p = parked.insert(parked.end(), Parked{x.owedServerToClient, x.owedClientToServer, {}});
        }
        Fold(x, *p);
        p->forgotten = std::move(x.forgotten);
        p->forgottenAnswers = x.forgottenAnswers;
    }
    ForgetOwed(x);
    x.owedServerToClient = 0;
    x.owedClientToServer = 0;
}

// The client is defined to a server: what it owes the client's COB-IDs, parked, stands before it.
void TakeUpParked(SdocClient& c) {
    ClientExtra& x = X(c);
    x.owedServerToClient = c.cobIdServerToClient;
    x.owedClientToServer = c.cobIdClientToServer;
    std::vector<Parked>& parked = S().parked;
    const auto p = std::find_if(parked.begin(), parked.end(), [&c](const Parked& q) {
        return q.serverToClient == c.cobIdServerToClient && q.clientToServer == c.cobIdClientToServer;
    });
    if (p != parked.end()) {
        Fold(x, *p);
        x.probe = NextProbe(x);
        parked.erase(p);
    }
}

// Whether `rx` names an object: an initiate's answer or an abort (a segment's answer names none).
bool NamesObject(const std::uint8_t* rx) {
    const std::uint8_t command = rx[0] >> 5;
    return command == 2 || command == 3 || rx[0] == 0x80;
}

// A server that answered an upload nobody waits for with the start of a segmented upload would keep
// that upload open: it is ended.
void EndUnwantedUpload(SdocClient& c, const std::uint8_t* rx) {
    if ((rx[0] >> 5) == 2 && (rx[0] & 0x02) == 0) {
        SendAbortOf(c, ObjectOf(rx), SDO_ABORT_GENERAL);
    }
}

// A frame that answers an owed request settles it and every request before it (the first that fits,
// should two owed requests name one object); true then. Nothing else takes it.
bool TakeLateAnswer(SdocClient& c, const std::uint8_t* rx) {
    ClientExtra& x = X(c);
    if (!x.forgotten.empty()) {
        // Behind the barrier a frame may answer a forgotten request: none is taken for another. One
        // that answers a request sent after them (the one out, as the probe, or one owed) and names
        // an object none of them named can only be that one's answer: it settles them, and is
        // judged as any other frame.
        // So can a frame naming a forgotten object once as many such frames came as there were
        // forgotten requests (one answer each at most; a frame naming another object is not
        // counted, as a server could send it by itself).
        const Object out = x.awaited == Expect::kProbe ? x.probe : Object{c.index, c.subindex};
        const bool namesForgotten = NamesObject(rx) && Forgotten(x, ObjectOf(rx));
        const bool settles =
            namesForgotten
                ? x.forgottenAnswers == 0
                : NamesObject(rx) && (Answers(x.awaited, out, rx) ||
                                      std::any_of(x.owed.begin(), x.owed.end(), [rx](const OwedAnswer& a) {
                                          return Answers(a.expect, a.object, rx);
                                      }));
        if (!settles) {
            if (namesForgotten) {
                --x.forgottenAnswers;
                if (x.probeUnanswered) {
                    // The server answers, but not the probe: a few transfers go without it.
                    x.probeUnanswered = false;
                    x.withoutProbe = kWithoutSilentProbe;
                }
            }
            return true;
        }
        ClearBarrier(x);
    }
    std::vector<OwedAnswer>& owed = x.owed;
    const auto answered = std::find_if(owed.begin(), owed.end(),
                                       [rx](const OwedAnswer& a) { return Answers(a.expect, a.object, rx); });
    if (answered == owed.end()) {
        return false;
    }
    EndUnwantedUpload(c, rx);
    if (answered->count > 1) {
        --answered->count;  // the first of the requests that share the entry
        owed.erase(owed.begin(), answered);
    } else {
        owed.erase(owed.begin(), answered + 1);
    }
    return true;
}

// The answer the last request waited for came (right or wrong in what it says). It can only be the
// answer to that request, sent after every owed one: nothing is owed any more.
void Taken(SdocClient& c) {
    ClientExtra& x = X(c);
    x.awaited = Expect::kNothing;
    ForgetOwed(x);
}

void Finish(SdocClient& c) {
    NoteOwed(c);
    c.completion = SdocCompletion{c.clientIndex, c.reportedState, c.abortCode};
    c.toggle = 0;
    c.buffer = nullptr;
    c.state = kIdle;
    c.index = 0;
    c.subindex = 0;
    c.foreignAbort = 0;
    if (const SdocCompletionCallback callback = c.callback; callback != nullptr) {
        c.callback = nullptr;
        callback(&c.completion);
    }
    c.length = 0;
    c.done = 0;
    c.left = 0;
}

// Ends a running transfer from outside the protocol (abort, stop, tear-down).
void EndTransfer(SdocClient& c, std::uint32_t code, bool sendFrame) {
    c.abortCode = code;
    c.reportedState = SDO_ABORTED_BY_CLIENT;
    if (sendFrame) {
        SendAbort(c);
    }
    Finish(c);
    c.state = kUnusable;
}

void Fail(SdocClient& c, std::uint32_t code) {
    c.abortCode = code;
    c.state = kAbortToSend;
}

void Done(SdocClient& c) {
    c.reportedState = SDO_DONE;
    c.state = kFinish;
}

bool SameObject(const SdocClient& c, const std::uint8_t* frame) {
    return Index(frame) == c.index && frame[3] == c.subindex;
}

void SendSegment(SdocClient& c) {
    c.toggle ^= kToggle;
    const std::uint32_t n = PutSegment(c.transmitData, c.toggle, c.buffer + c.done, c.left);
    c.done += n;
    c.left -= n;
    Send(c, Expect::kDownloadSegment);
}

void RequestSegment(SdocClient& c) {
    c.toggle ^= kToggle;
    std::memset(c.transmitData, 0, 8);
    c.transmitData[0] = static_cast<std::uint8_t>(0x60 | c.toggle);
    if (Send(c, Expect::kUploadSegment)) {
        c.state = kSegmentedUpload;
    }
}

void StartDownload(SdocClient& c) {
    if (c.length <= 4) {
        Begin(c, static_cast<std::uint8_t>(0x23 | ((4 - c.length) << 2)));
        std::memcpy(c.transmitData + 4, c.buffer, c.length);
        c.done = c.length;
        c.left = 0;
        if (Send(c, Expect::kDownloadInitiate)) {
            c.state = kExpeditedDownload;
        }
    } else {
        Begin(c, 0x21);
        PutU32(c.transmitData + 4, c.length);
        c.done = 0;
        c.left = c.length;
        if (Send(c, Expect::kDownloadInitiate)) {
            c.state = kSegmentedDownload;
        }
    }
}

// Sends the probe before a transfer of an object an owed request named, or the barrier's (raised now
// when the client owes as many answers as it notes).
void StartProbe(SdocClient& c) {
    ClientExtra& x = X(c);
    if (x.owed.size() >= kOwedMost) {
        Fold(x, Parked{});
        x.probe = NextProbe(x);
    } else if (x.forgotten.empty()) {
        x.probe = NextProbe(x);
    }
    BeginFrame(c.transmitData, 0x40, x.probe.index, x.probe.subindex);
    if (Send(c, Expect::kProbe)) {
        c.state = kProbe;
    }
}

// Whether the transfer reads a probe first: the client owes as many answers as it notes, or an owed
// request named its object. Behind a barrier whose probe went unanswered, the next transfer goes
// out without it (does the server answer at all?), and a few more do once the server answered
// something while the probe went unanswered: a probe the server does not answer only adds owed
// answers that never come, while the transfers' answers count down what the barrier forgot.
bool ProbeFirst(const SdocClient& c) {
    const ClientExtra& x = X(c);
    return x.owed.size() >= kOwedMost || (IsOwed(x, {c.index, c.subindex}) && x.withoutProbe == 0);
}

// The first frame of a transfer that is to start, or the probe before it.
void StartStep(SdocClient& c) {
    ClientExtra& x = X(c);
    if (c.transmitData == nullptr) {
        Send(c, Expect::kNothing);  // no transmit COB: refused
        return;
    }
    if (ProbeFirst(c)) {
        StartProbe(c);
        return;
    }
    if (IsOwed(x, {c.index, c.subindex})) {
        --x.withoutProbe;  // one of the transfers that go out without the barrier's probe
    }
    if (c.state == kDownloadToStart) {
        StartDownload(c);
        return;
    }
    Begin(c, 0x40);
    if (Send(c, Expect::kUploadInitiate)) {
        c.state = c.length <= 4 ? kShortUpload : kLongUpload;
    }
}

// The probe's answer (an upload or an abort naming its object) settles everything owed: the transfer
// starts. Any other frame is a late answer from before.
void ProbeAnswer(SdocClient& c, const std::uint8_t* rx) {
    ClientExtra& x = X(c);
    if (!Answers(Expect::kProbe, x.probe, rx)) {
        TakeLateAnswer(c, rx);
        if (!ProbeFirst(c)) {
            // Late answers settled what the transfer's object was owed (or told that the server
            // leaves the barrier's probe unanswered): it starts now, and the probe's answer is owed
            // in its place.
            NoteOwed(c);
            ToStart(c);
        }
        return;
    }
    EndUnwantedUpload(c, rx);
    if (IsOwed(x, x.probe)) {
        // Behind the barrier the answer may be an earlier read's of the probe: it settles what the
        // barrier forgot and is taken for the first of them; this read's own answer stays owed.
        TakeLateAnswer(c, rx);
        NoteOwed(c);
    } else {
        Taken(c);
    }
    ToStart(c);
}

// The probe went unanswered: the transfer fails, and the probe's answer is owed. A short write goes
// out all the same, as it did before there were probes (a drive that hears but does not answer
// still takes it); no answer can be told apart as its own, so it is owed too, and the write fails.
void ProbeUnanswered(SdocClient& c) {
    if (ClientExtra& x = X(c); !x.forgotten.empty()) {
        x.probeUnanswered = true;
        x.withoutProbe = 1;
    }
    c.abortCode = SDO_ABORT_TIMEOUT;
    SendAbort(c);
    NoteOwed(c);
    if (c.direction == SDO_DOWNLOAD && c.length <= 4 && X(c).owed.size() < kOwedMost) {
        StartDownload(c);
    }
    c.abortCode = SDO_ABORT_TIMEOUT;  // the probe's silence, also when the write could not go
    c.reportedState = SDO_ABORTED_BY_CLIENT;
    c.state = kFinish;
}

// Sends the first frame of a transfer just set up from the caller's thread, which spares the
// hand-off to the process thread; its timer then watches the answer. False when the stack's
// modules do not run, the master is stopped or the frame could not go: the process thread then
// takes the transfer on (and ends a failed one, its callback raised there as ever).
bool StartHere(std::uint16_t client) {
    const auto process = CcmLockWhileRunning();
    if (!process.owns_lock() || ObdGetNodeState() == NMT_STATE_STOPPED) {
        return false;
    }
    std::lock_guard lock(SdocProcessLock());
    SdocClient* found = Find(client);
    if (found == nullptr || (found->state != kUploadToStart && found->state != kDownloadToStart)) {
        return false;
    }
    StartStep(*found);
    if (!Waiting(found->state)) {
        return false;
    }
    CcmSdocDueIn(found->timeout);
    return true;
}

void DownloadAnswer(SdocClient& c, const std::uint8_t* rx) {
    const std::uint8_t command = rx[0] >> 5;
    const bool segmentSent = c.state == kSegmentedDownload && c.done != 0;
    if (command == 3 && !segmentSent) {
        if (!SameObject(c, rx)) {
            Fail(c, SDO_ABORT_GENERAL);
            return;
        }
    } else if (command == 1 && segmentSent) {
        if ((rx[0] & kToggle) != c.toggle) {
            Fail(c, SDO_ABORT_TOGGLE);
            return;
        }
    } else {
        Fail(c, SDO_ABORT_COMMAND);
        return;
    }
    Taken(c);
    if (c.left == 0) {
        Done(c);
    } else {
        SendSegment(c);
    }
}

void UploadInitiateAnswer(SdocClient& c, const std::uint8_t* rx) {
    if ((rx[0] >> 5) != 2) {
        Fail(c, SDO_ABORT_COMMAND);
        return;
    }
    if (!SameObject(c, rx)) {
        Fail(c, SDO_ABORT_GENERAL);
        return;
    }
    Taken(c);
    if ((rx[0] & 0x02) != 0) {
        const std::uint32_t size =
            (rx[0] & 0x01) != 0 ? ExpeditedLength(rx[0]) : std::min<std::uint32_t>(c.length, 4);
        if (size > c.length) {
            Fail(c, SDO_ABORT_TOO_MUCH);
            return;
        }
        std::memcpy(c.buffer, rx + 4, size);
        c.done = size;
        c.left = 0;
        Done(c);
        return;
    }
    if (c.state != kLongUpload) {
        Fail(c, SDO_ABORT_COMMAND);
        return;
    }
    const bool announced = (rx[0] & 0x01) != 0;
    if (announced) {
        const std::uint32_t size = U32(rx + 4);
        if (size > c.length) {
            Fail(c, SDO_ABORT_TOO_MUCH);
            return;
        }
        c.left = size;
    } else {
        c.left = c.length;
    }
    X(c).sizeAnnounced = announced;
    c.done = 0;
    RequestSegment(c);
}

void UploadSegment(SdocClient& c, const std::uint8_t* rx) {
    if ((rx[0] >> 5) != 0) {
        Fail(c, SDO_ABORT_COMMAND);
        return;
    }
    if ((rx[0] & kToggle) == c.toggle) {
        Taken(c);
    }
    const std::uint32_t n = SegmentLength(rx[0]);
    if (n > c.left) {
        Fail(c, SDO_ABORT_TOO_MUCH);
        return;
    }
    if ((rx[0] & kToggle) != c.toggle) {
        Fail(c, SDO_ABORT_TOGGLE);
        return;
    }
    std::memcpy(c.buffer + c.done, rx + 1, n);
    c.done += n;
    c.left -= n;
    if ((rx[0] & 0x01) != 0) {
        if (c.left != 0 && X(c).sizeAnnounced) {
            // The server ends short of the size it announced: the upload is not whole.
            Fail(c, kAbortLength);
            return;
        }
        c.left = 0;
    }
    if (c.left == 0) {
        Done(c);
    } else {
        RequestSegment(c);
    }
}

// Runs one client's state machine on a received frame (`rx`) or, with `timed`, from the timer.
void Run(SdocClient& c, const std::uint8_t* rx, bool timed) {
    if (ObdGetNodeState() == NMT_STATE_STOPPED) {
        // A stopped master sends no SDO: a transfer started meanwhile ends as a stop ends one.
        if (Running(c)) {
            EndTransfer(c, SDO_ABORT_STOPPED, false);
        }
        return;
    }
    if (rx != nullptr && !Waiting(c.state)) {
        // No request of a transfer is out (an idle client, or a transfer not sent yet or ending):
        // the frame answers none of it.
        TakeLateAnswer(c, rx);
        rx = nullptr;
    }
    if (rx != nullptr && c.state != kProbe && TakeLateAnswer(c, rx)) {
        // An owed answer before the running transfer's own, whose object no owed request named.
        rx = nullptr;
    }
    if (rx != nullptr && c.state != kProbe && rx[0] == 0x80) {
        if (SameObject(c, rx)) {
            Taken(c);
            c.reportedState = SDO_ABORTED_BY_SERVER;
            c.abortCode = U32(rx + 4);
            c.state = kFinish;
        } else {
            c.foreignAbort = SDO_ABORT_GENERAL;
        }
        rx = nullptr;
    }
    if (timed && rx == nullptr && Waiting(c.state) && CcmGetTime() - c.lastSent > c.timeout) {
        if (c.state == kProbe) {
            ProbeUnanswered(c);
        } else {
            Fail(c, SDO_ABORT_TIMEOUT);
        }
    }
    for (;;) {
        const std::uint32_t before = c.state;
        switch (c.state) {
            case kUnusable:
                if (HasBothCobs(c)) {
                    c.state = kIdle;
                }
                return;
            case kDownloadToStart:
            case kUploadToStart:
                StartStep(c);
                break;
            case kExpeditedDownload:
            case kSegmentedDownload:
                if (rx != nullptr) {
                    DownloadAnswer(c, rx);
                }
                break;
            case kShortUpload:
            case kLongUpload:
                if (rx != nullptr) {
                    UploadInitiateAnswer(c, rx);
                }
                break;
            case kSegmentedUpload:
                if (rx != nullptr) {
                    UploadSegment(c, rx);
                }
                break;
            case kProbe:
                if (rx != nullptr) {
                    ProbeAnswer(c, rx);
                }
                break;
            case kAbortToSend:
                c.reportedState = SDO_ABORTED_BY_CLIENT;
                SendAbort(c);
                c.state = kFinish;
                break;
            case kFinish:
                Finish(c);
                return;
            default:
                return;
        }
        rx = nullptr;
        if (c.state == before || Waiting(c.state)) {
            return;
        }
    }
}

int Receive(std::uintptr_t argument, std::uint32_t) {
    CcmModuleLock lock(SdocProcessLock());
    auto* c = reinterpret_cast<SdocClient*>(argument);
    // The COB's data: the frame just received.
    if (!FrameReceived(*c)) {
        return CCM_OK;
    }
    Run(*c, c->receiveData, false);
    return CCM_OK;
}

void Undefine(SdocClient& c) {
    if (Running(c)) {
        EndTransfer(c, SDO_ABORT_GENERAL, true);
    }
    FreeCobs(c);
    c.state = kUnusable;
}

int Define(const SdocClientEntry& e) {
    SdocClient* found = Find(e.client);
    if (found == nullptr) {
        return SDOC_ERR_NOT_FOUND;
    }
    SdocClient& c = *found;
    if (Running(c)) {
        return SDOC_ERR_BUSY;
    }
    const bool checkOnly = (e.flags & SDOC_CHECK_ONLY) != 0;
    if ((e.flags & SDOC_SET_NODE_ID) != 0 && (e.serverNodeId == 0 || e.serverNodeId > kMaxNodeId)) {
        return SDOC_ERR_ARGUMENT;
    }
    if (!checkOnly) {
        c.state = kUnusable;  // an unread result of the last transfer stays
    }
    if (const int result = SetCobs<End::kClient>(c, e, checkOnly, &Receive); result != CCM_OK) {
        return result;
    }
    if (!checkOnly) {
        if ((e.flags & SDOC_SET_NODE_ID) != 0) {
            c.serverNodeId = e.serverNodeId;
        }
        if ((e.flags & SDOC_SET_TIMEOUT) != 0 && e.timeout != 0) {
            c.timeout = e.timeout;
        }
        // Owed answers come from the server they were asked of: a client defined to another server,
        // or disabled by an invalid COB-ID, parks them there; one defined to a server takes up what
        // that one owes (defined again to the same one, it keeps them).
        if (ClientExtra& x = X(c); !HasBothCobs(c)) {
            Park(x);
        } else if (x.owedServerToClient != c.cobIdServerToClient ||
                   x.owedClientToServer != c.cobIdClientToServer) {
            Park(x);
            TakeUpParked(c);
        }
        Run(c, nullptr, false);
    }
    return CCM_OK;
}

int Bind(void* record, std::uint16_t index) {
    auto* c = static_cast<SdocClient*>(record);
    c->clientIndex = index;
    c->state = kUnusable;
    c->reportedState = SDO_IDLE;
    c->receiveHandle = COB_NO_HANDLE;
    c->transmitHandle = COB_NO_HANDLE;
    return CCM_OK;
}

template <typename F>
void ForEachBound(F&& f) {
    sdo::ForEachBound(S().clients, S().count, &SdocClient::clientIndex, f);
}

}  // namespace

int SdocStart(CcmModuleParams* params) {
    const SdocParams sdoc{static_cast<SdocClient*>(params->sdocTable), params->sdocCount,
                          params->sdocTimeout};
    return SdocAddInstance(&sdoc);
}

std::size_t SdocOwedEntries(std::uint16_t client) {
    CcmModuleLock lock(SdocProcessLock());
    const SdocClient* c = Find(client);
    return c != nullptr ? X(*c).owed.size() : 0;
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int SdocInit(const SdocParams* params) {
    return params != nullptr ? SdocAddInstance(params) : CCM_OK;
}

int SdocAddInstance(const SdocParams* params) {
    if (params == nullptr) {
        return SDOC_ERR_ARGUMENT;
    }
    CcmModuleLock lock(SdocProcessLock());
    Module& s = S();
    s.clients = params->clients;
    s.count = params->clients != nullptr ? params->count : 0;
    s.defaultTimeout = params->defaultTimeout != 0 ? params->defaultTimeout : kDefaultTimeout;
    // What the last stack's clients were owed may still come: it stays with the servers.
    for (ClientExtra& x : s.extra) {
        Park(x);
    }
    s.extra.fill(ClientExtra{});
    for (std::uint8_t i = 0; i < s.count; ++i) {
        SdocClient& c = s.clients[i];
        c.reportedState = SDO_IDLE;
        c.state = kUnusable;
        c.abortCode = 0;
        c.foreignAbort = 0;
        c.clientIndex = 0;
        c.callback = nullptr;
        c.buffer = nullptr;
        c.receiveData = nullptr;
        c.receiveLength = nullptr;
        c.transmitData = nullptr;
        c.receiveHandle = COB_NO_HANDLE;
        c.transmitHandle = COB_NO_HANDLE;
        c.timeout = s.defaultTimeout;
    }
    if (s.count == 0) {
        return CCM_OK;
    }
    const ObdModuleTab tab{kFirstClient, sizeof(SdocClient), &Bind, s.clients, kLastClient, s.count};
    return ObdInitModuleTab(&tab);
}

int SdocDeleteInstance() {
    CcmModuleLock lock(SdocProcessLock());
    Module& s = S();
    for (std::uint8_t i = 0; s.clients != nullptr && i < s.count; ++i) {
        Undefine(s.clients[i]);
    }
    s.clients = nullptr;
    s.count = 0;
    return CCM_OK;
}

int SdocNmtEvent(int event) {
    CcmModuleLock lock(SdocProcessLock());
    int last = CCM_OK;
    switch (event) {
        case NMT_EVENT_RESET_COMM_DOWN:
            ForEachBound([](SdocClient& c) { Undefine(c); });
            break;
        case NMT_EVENT_RESET_COMM_UP:
            ForEachBound([&last](SdocClient& c) {
                const SdocClientEntry e{SDOC_SET_RECEIVE_ID | SDOC_SET_TRANSMIT_ID | SDOC_SET_NODE_ID,
                                        0,
                                        c.clientIndex,
                                        c.cobIdServerToClient,
                                        c.cobIdClientToServer,
                                        c.serverNodeId};
                c.timeout = S().defaultTimeout;
                last = Define(e);
            });
            break;
        case NMT_EVENT_STOPPED:
            ForEachBound([](SdocClient& c) {
                if (Running(c)) {
                    EndTransfer(c, SDO_ABORT_STOPPED, false);
                }
                c.state = kUnusable;
            });
            break;
        default:
            break;
    }
    return last;
}

int SdocDefineClient(const SdocClientEntry* entry) {
    if (entry == nullptr) {
        return SDOC_ERR_ARGUMENT;
    }
    CcmModuleLock lock(SdocProcessLock());
    return Define(*entry);
}

int SdocUndefineClient(std::uint16_t client) {
    CcmModuleLock lock(SdocProcessLock());
    SdocClient* c = Find(client);
    if (c == nullptr) {
        return SDOC_ERR_NOT_FOUND;
    }
    Undefine(*c);
    // Taken down by the application, the client leaves what it is owed with its server.
    Park(X(*c));
    return CCM_OK;
}

int CcmSdocDefineClientTab(const SdocClientEntry* entries, std::uint8_t count) {
    if (entries == nullptr) {
        return SDOC_ERR_ARGUMENT;
    }
    CcmModuleLock lock(SdocProcessLock());
    for (std::uint8_t i = 0; i < count; ++i) {
        if (SdocClient* c = Find(entries[i].client); c != nullptr) {
            Undefine(*c);
        }
        if (const int result = Define(entries[i]); result != CCM_OK) {
            return result;
        }
    }
    return CCM_OK;
}

int SdocCbConfigClient(ObdCallbackParam* param) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    if (param->event != OBD_EVENT_CHECK_WRITE && param->event != OBD_EVENT_AFTER_WRITE) {
        param->abortCode = 0;
        return CCM_OK;
    }
    SdocClientEntry e{};
    e.client = param->index;
    return ConfigWrite<End::kClient>(*param, e, &SdocClientEntry::serverNodeId, SDOC_ERR_SUBINDEX,
                                     &SdocDefineClient);
}

int CcmSdocStartTransfer(const SdoTransfer* transfer) {
    if (transfer == nullptr) {
        return SDOC_ERR_ARGUMENT;
    }
    int result = CCM_OK;
    {
        std::lock_guard lock(SdocProcessLock());
        result = SdocInitTransfer(transfer);
    }
    if (result == CCM_OK && !StartHere(transfer->client)) {
        CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT);
    }
    return result;
}

int SdocInitTransfer(const SdoTransfer* t) {
    if (t == nullptr || t->index == 0 || t->buffer == nullptr || t->length == 0 ||
        (t->direction != SDO_DOWNLOAD && t->direction != SDO_UPLOAD)) {
        return SDOC_ERR_ARGUMENT;
    }
    std::lock_guard lock(SdocProcessLock());
    SdocClient* found = Find(t->client);
    if (found == nullptr) {
        return SDOC_ERR_NOT_FOUND;
    }
    SdocClient& c = *found;
    if (!HasCob(c)) {
        return COB_ERR_NOT_DEFINED;
    }
    if (Running(c)) {
        return SDOC_ERR_BUSY;
    }
    c.timeout = t->timeout != 0 ? t->timeout : (c.timeout != 0 ? c.timeout : S().defaultTimeout);
    c.index = t->index;
    c.subindex = t->subindex;
    c.buffer = static_cast<std::uint8_t*>(t->buffer);
    c.length = t->length;
    c.done = 0;
    c.left = t->length;
    c.direction = t->direction;
    c.callback = t->callback;
    c.abortCode = 0;
    c.foreignAbort = 0;
    c.toggle = kToggle;
    c.reportedState = SDO_BUSY;
    ToStart(c);
    return CCM_OK;
}

int CcmSdocGetState(std::uint16_t client, std::uint32_t* state, std::uint32_t* abortCode) {
    if (state == nullptr || abortCode == nullptr) {
        return SDOC_ERR_ARGUMENT;
    }
    return SdocGetState(client, state, abortCode);
}

int SdocGetState(std::uint16_t client, std::uint32_t* state, std::uint32_t* abortCode) {
    if (state == nullptr || abortCode == nullptr) {
        return SDOC_ERR_ARGUMENT;
    }
    std::lock_guard lock(SdocProcessLock());
    SdocClient* found = Find(client);
    if (found == nullptr) {
        return SDOC_ERR_NOT_FOUND;
    }
    SdocClient& c = *found;
    if (!HasCob(c) && c.reportedState == SDO_IDLE) {
        return COB_ERR_NOT_DEFINED;
    }
    // A transfer that ended before its first frame went (refused, or failed at once) finishes on the
    // process thread: it reads as running until then, so that the client takes the next one.
    *state = c.state == kFinish ? SDO_BUSY : c.reportedState;
    if (*state == SDO_BUSY) {
        // A running transfer is never cleared; a server's abort for another object is noted once.
        *abortCode = c.foreignAbort;
        c.foreignAbort = 0;
        return CCM_OK;
    }
    *abortCode = c.abortCode;
    if (c.reportedState == SDO_DONE || c.abortCode != 0) {
        c.reportedState = SDO_IDLE;
        c.abortCode = 0;
    }
    return CCM_OK;
}

int CcmSdocAbort(std::uint16_t client, std::uint32_t abortCode) {
    return SdocAbort(client, abortCode);
}

int SdocAbort(std::uint16_t client, std::uint32_t abortCode) {
    CcmModuleLock lock(SdocProcessLock());
    if (client == 0) {
        ForEachBound([abortCode](SdocClient& c) {
            if (Running(c)) {
                EndTransfer(c, abortCode, true);
            }
        });
        return CCM_OK;
    }
    SdocClient* c = Find(client);
    if (c == nullptr) {
        return SDOC_ERR_NOT_FOUND;
    }
    if (Running(*c)) {
        EndTransfer(*c, abortCode, true);
    }
    return CCM_OK;
}

int SdocProcess(std::uint32_t* nextDue) {
    // The process lock first: a run sends frames through the COB layer, which takes it.
    CcmModuleLock lock(SdocProcessLock());
    ForEachBound([&](SdocClient& c) {
        Run(c, nullptr, true);
        if (Waiting(c.state) && nextDue != nullptr) {
            const std::uint32_t since = CcmGetTime() - c.lastSent;
            const std::uint32_t due = since >= c.timeout ? kExpiredDue : c.timeout - since;
            *nextDue = std::min(*nextDue, due);
        }
    });
    return CCM_OK;
}
