// The SDO client against a random server, seeded: a peer that answers every request it hears in
// the order it came, each answer numbered, with delays, lost requests and answers, silence on probe
// objects and aborts of its own, while the application restarts the stack, moves the client to
// another server and back, undefines it, or disables it and hands the server to another client.
// Every upload done must carry the peer's answer to a request of that upload, every download done
// must have been confirmed for that download, the client's owed list stays within its bound, and
// once the peer answers again (silent only on its probe objects) transfers get back in step.
//
// KINETRA_RANDOM_HISTORY sets how many lines of history a failure shows (400).
// KINETRA_RANDOM_SEEDS (e.g. "1000-1199" or "5,9,12") runs other seeds, KINETRA_RANDOM_SECONDS
// runs each seed's random phase that long (else KINETRA_RANDOM_TRANSFERS transfers, or the
// default). A seed's transfers are the same however long it runs, so a failure at a transfer comes
// back with its seed and any run at least that long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FakeStack.h"
#include "RandomRuns.h"
#include "Sdoc.h"

namespace kinetra::nodestack::test {
namespace {

using ::kinetra::test::RandomRunNumber;
using ::kinetra::test::RandomSeeds;

constexpr std::uint32_t kTimeout = 1000;  // 100 ms of the held stack clock
constexpr std::size_t kOwedBound = 255;
// Transfers the end phase may fail before every one must succeed.
constexpr int kBackInStep = 8;
constexpr int kEndTransfers = 40;

struct Object {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    auto operator<=>(const Object&) const = default;
};

std::string Text(Object o) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%u", o.index, o.subindex);
    return text;
}

Object ObjectOf(const Bytes& frame) {
    return {static_cast<std::uint16_t>(frame[1] | frame[2] << 8), frame[3]};
}

std::uint32_t U32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The application's objects: 4-byte ones read and written expedited, a 10-byte one segmented, and
// one the random phase never names.
constexpr Object kShort[] = {{0x2000, 1}, {0x2000, 2}, {0x2001, 0}};
constexpr Object kLong = {0x2100, 0};
constexpr std::uint32_t kLongSize = 10;
constexpr Object kFresh = {0x2200, 0};

struct Server {
    std::uint32_t request;
    std::uint32_t answer;
    std::uint8_t node;
};
constexpr Server kServerA = {0x601, 0x581, 1};
constexpr Server kServerB = {0x602, 0x582, 2};
constexpr std::uint16_t kClients[2] = {0x1281, 0x1282};
constexpr std::uint16_t kFence = 0x1283;
constexpr Server kFenceServer = {0x604, 0x584, 4};

std::uint64_t Draw(std::mt19937_64& random, std::uint64_t below) {
    return random() % below;
}

bool Chance(std::mt19937_64& random, unsigned percent) {
    return Draw(random, 1000) < percent * 10u;
}

// What a seed's peer does wrong.
struct Mood {
    unsigned lostRequests = 0;  // percent
    unsigned lostAnswers = 0;
    unsigned late = 0;  // percent of answers held back some steps (in order)
    unsigned ownFrames = 0;
    bool silentOnAllProbes = false;  // else only on 0x1000:0
};

// One SDO server: it hears the client's requests in order and answers each it hears, in order.
// Every answer to an upload carries its serial number, noted with the request it answers.
class Peer {
  public:
    struct Answered {
        std::size_t request;  // the request's position among those sent to this server
        Object object;
        bool segment;
    };

    // `heard`: the requests sent to the server before this peer came.
    Peer(Server server, const Mood* mood, std::mt19937_64* random, std::size_t heard)
        : server_(server), mood_(mood), random_(random), heard_(heard) {}

    // Hears the requests sent since the last call; `step` is the test's step count.
    void Hear(const std::vector<Bytes>& requests, std::uint64_t step) {
        for (; heard_ < requests.size(); ++heard_) {
            Log("  -> " + std::to_string(server_.node) + ": " + Hex(requests[heard_]) + " (request " +
                std::to_string(heard_) + ")");
            if (Chance(*random_, mood_->lostRequests)) {
                Log("  lost");
                continue;
            }
            Serve(requests[heard_], heard_, step);
        }
    }

    // A frame the peer may send by itself on its answer COB-ID: an abort naming another object.
    void MaybeOwnFrame(std::uint64_t step) {
        if (Chance(*random_, mood_->ownFrames)) {
            Queue({0x80, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x08}, step, {});
        }
    }

    // The frames due by `step`, in order.
    void TakeDue(std::uint64_t step, std::vector<CdrvMessage>* batch) {
        while (!out_.empty() && out_.front().due <= step) {
            const Pending& p = out_.front();
            batch->push_back(FakeBridge::Data(server_.answer, p.frame));
            if (p.completes) {
                confirmed_.insert(*p.completes);
            }
            out_.pop_front();
        }
    }

    // Everything held back is due now.
    void Hurry() {
        for (Pending& p : out_) {
            p.due = 0;
        }
    }

    bool Confirmed(const Bytes& written) const { return confirmed_.count(written) != 0; }
    const Answered* Note(std::uint32_t serial) const {
        const auto at = answered_.find(serial);
        return at != answered_.end() ? &at->second : nullptr;
    }
    std::size_t Heard() const { return heard_; }
    void SetLog(std::vector<std::string>* log) { log_ = log; }

  private:
    struct Pending {
        Bytes frame;
        std::uint64_t due;
        std::optional<Bytes> completes;  // the bytes a download this confirms wrote
    };

    bool Silent(Object o) const {
        if (o == Object{0x1000, 0}) {
            return true;
        }
        return mood_->silentOnAllProbes && (o.index == 0x1000 || o.index == 0x1001 || o.index == 0x1018);
    }

    std::uint32_t Number(std::size_t request, Object object, bool segment) {
        const std::uint32_t serial = ++serial_;
        answered_[serial] = {request, object, segment};
        return serial;
    }

    void Queue(Bytes frame, std::uint64_t step, std::optional<Bytes> completes) {
        if (Chance(*random_, mood_->lostAnswers)) {
            Log("  lost answer " + Hex(frame));
            return;
        }
        std::uint64_t due = step + (Chance(*random_, mood_->late) ? 1 + Draw(*random_, 6) : 0);
        if (!out_.empty()) {
            due = std::max(due, out_.back().due);
        }
        out_.push_back({std::move(frame), due, std::move(completes)});
    }

    static Bytes Abort(Object o, std::uint32_t code) {
        return {0x80,
                static_cast<std::uint8_t>(o.index),
                static_cast<std::uint8_t>(o.index >> 8),
                o.subindex,
                static_cast<std::uint8_t>(code),
                static_cast<std::uint8_t>(code >> 8),
                static_cast<std::uint8_t>(code >> 16),
                static_cast<std::uint8_t>(code >> 24)};
    }

    static Bytes Initiate(std::uint8_t command, Object o, std::uint32_t value) {
        Bytes frame = Abort(o, value);
        frame[0] = command;
        return frame;
    }

    static bool Short(Object o) {
        return std::find(std::begin(kShort), std::end(kShort), o) != std::end(kShort) || o == kFresh;
    }

    void Serve(const Bytes& r, std::size_t at, std::uint64_t step) {
        const Object o = ObjectOf(r);
        if (r[0] == 0x80) {
            upload_.reset();
            download_.reset();
            return;
        }
        switch (r[0] >> 5) {
            case 2: {  // upload initiate
                if (Silent(o)) {
                    return;
                }
                upload_.reset();
                download_.reset();
                if (o == kLong) {
                    upload_ = Segmented{o, 0x10, {}};
                    Queue(Initiate(0x41, o, kLongSize), step, {});
                } else if (Short(o)) {
                    Queue(Initiate(0x43, o, Number(at, o, false)), step, {});
                } else if (o == Object{0x1000, 0} || o == Object{0x1001, 0} ||
                           (o.index == 0x1018 && o.subindex <= 4)) {
                    Queue(Initiate(0x43, o, 0x00020192), step, {});
                } else if (o.index == 0x1000 || o.index == 0x1001 || o.index == 0x1018) {
                    Queue(Abort(o, 0x06090011), step, {});
                } else {
                    Queue(Abort(o, 0x06020000), step, {});
                }
                return;
            }
            case 3: {  // upload segment
                if (!upload_ || (r[0] & 0x10) == upload_->toggle) {
                    Queue(Abort(upload_ ? upload_->object : Object{}, upload_ ? 0x05030000 : 0x05040001),
                          step, {});
                    upload_.reset();
                    return;
                }
                upload_->toggle = r[0] & 0x10;
                const std::uint32_t serial = Number(at, upload_->object, true);
                const bool first = upload_->data.empty();
                upload_->data.push_back(0);
                Bytes frame(8, 0);
                if (first) {  // 7 bytes: the serial and three of filler
                    frame[0] = upload_->toggle;
                    for (int i = 0; i < 4; ++i) {
                        frame[1 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
                    }
                    frame[5] = frame[6] = frame[7] = 0x5A;
                } else {  // the last 3 bytes: the serial's low three
                    frame[0] = static_cast<std::uint8_t>(upload_->toggle | (4 << 1) | 1);
                    for (int i = 0; i < 3; ++i) {
                        frame[1 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
                    }
                    upload_.reset();
                }
                Queue(frame, step, {});
                return;
            }
            case 1: {  // download initiate
                if (Silent(o)) {
                    return;
                }
                upload_.reset();
                download_.reset();
                if ((r[0] & 0x02) != 0) {
                    if (!Short(o)) {
                        Queue(Abort(o, 0x06020000), step, {});
                        return;
                    }
                    const std::size_t n = (r[0] & 0x01) != 0 ? 4 - ((r[0] >> 2) & 3) : 4;
                    Queue(Initiate(0x60, o, 0), step,
                          Bytes(r.begin() + 4, r.begin() + 4 + static_cast<long>(n)));
                    return;
                }
                if (o != kLong) {
                    Queue(Abort(o, 0x06020000), step, {});
                    return;
                }
                download_ = Segmented{o, 0x10, {}};
                Queue(Initiate(0x60, o, 0), step, {});
                return;
            }
            case 0: {  // download segment
                if (!download_ || (r[0] & 0x10) == download_->toggle) {
                    Queue(
                        Abort(download_ ? download_->object : Object{}, download_ ? 0x05030000 : 0x05040001),
                        step, {});
                    download_.reset();
                    return;
                }
                download_->toggle = r[0] & 0x10;
                const std::size_t n = 7 - ((r[0] >> 1) & 7);
                download_->data.insert(download_->data.end(), r.begin() + 1,
                                       r.begin() + 1 + static_cast<long>(n));
                std::optional<Bytes> completes;
                if ((r[0] & 0x01) != 0) {
                    completes = download_->data;
                    download_.reset();
                }
                Queue({static_cast<std::uint8_t>(0x20 | (r[0] & 0x10)), 0, 0, 0, 0, 0, 0, 0}, step,
                      std::move(completes));
                return;
            }
            default:
                Queue(Abort(o, 0x05040001), step, {});
                return;
        }
    }

    void Log(const std::string& line) {
        if (log_ != nullptr) {
            log_->push_back(line);
        }
    }

    struct Segmented {
        Object object;
        std::uint8_t toggle;  // of the last segment request heard
        Bytes data;
    };

    Server server_;
    const Mood* mood_;
    std::mt19937_64* random_;
    std::size_t heard_ = 0;
    std::uint32_t serial_ = 0;
    std::map<std::uint32_t, Answered> answered_;
    std::set<Bytes> confirmed_;
    std::deque<Pending> out_;
    std::optional<Segmented> upload_;
    std::optional<Segmented> download_;
    std::vector<std::string>* log_ = nullptr;
};

// Each found a fault of the client this test was written against:
// 12: a probe read lost once behind a barrier, the probe was never read again, and the
//     client did not get back in step with a server that answers it (silent on 0x1000:0).
// 17, 27: a client disabled by an invalid COB-ID (through its object; by a definition) kept
//     what it was owed, and the client that took its server over took a late confirmation
//     and a late upload answer.
// 103: a client disabled earlier and defined again to the same server kept its old list and
//     so did not stand behind what the client undefined meanwhile left owed there.
const std::vector<std::uint64_t> kFixedSeeds = {12, 17, 27, 103};

class SdocRandom : public FakeStack {
  protected:
    SdocRandom() : FakeStack(kServerA.request, kServerA.answer) {}

    // One transfer the application starts.
    struct Transfer {
        std::uint32_t direction;
        Object object;
        Bytes data;  // a download's bytes, unique to it
        std::uint32_t length;
    };

    void RunSeed(std::uint64_t seed) {
        random_.seed(seed);
        history_.clear();
        Mood mood;
        mood.lostRequests = static_cast<unsigned>(Draw(random_, 15));
        mood.lostAnswers = static_cast<unsigned>(Draw(random_, 15));
        mood.late = static_cast<unsigned>(Draw(random_, 30));
        mood.ownFrames = static_cast<unsigned>(Draw(random_, 10));
        mood.silentOnAllProbes = Chance(random_, 50);
        mood_ = mood;
        peers_.clear();
        for (const Server& s : {kServerA, kServerB}) {
            peers_.emplace(s.request, Peer(s, &mood_, &random_, SentFrames(bridge, s.request).size()));
        }
        for (auto& [id, peer] : peers_) {
            peer.SetLog(&history_);
        }
        std::ostringstream says;
        says << "seed " << seed << ": lost requests " << mood.lostRequests << "%, lost answers "
             << mood.lostAnswers << "%, late " << mood.late << "%, own frames " << mood.ownFrames
             << "%, silent on " << (mood.silentOnAllProbes ? "0x1000, 0x1001, 0x1018" : "0x1000:0");
        moodText_ = says.str();
        // Each seed on a stack of its own: what the last seed's servers were owed is settled first.
        ASSERT_NO_FATAL_FAILURE(Restart());
        ASSERT_NO_FATAL_FAILURE(Settle());

        const auto started = std::chrono::steady_clock::now();
        const long transfers = static_cast<long>(RandomRunNumber("KINETRA_RANDOM_TRANSFERS", 300));
        const long seconds = static_cast<long>(RandomRunNumber("KINETRA_RANDOM_SECONDS", 0));
        for (long n = 0;; ++n) {
            if (seconds > 0 ? std::chrono::steady_clock::now() - started > std::chrono::seconds(seconds)
                            : n >= transfers) {
                break;
            }
            // A stretch in which the peer hears nothing, so the client owes more than it notes.
            if (Chance(random_, 1)) {
                const unsigned lost = mood_.lostRequests;
                mood_.lostRequests = 100;
                const long quiet = 100 + static_cast<long>(Draw(random_, 200));
                Note("the peer hears nothing for " + std::to_string(quiet) + " transfers");
                for (long q = 0; q < quiet; ++q) {
                    ASSERT_NO_FATAL_FAILURE(RunTransfer(RandomTransfer(), n));
                }
                mood_.lostRequests = lost;
            }
            ASSERT_NO_FATAL_FAILURE(Between());
            ASSERT_NO_FATAL_FAILURE(RunTransfer(RandomTransfer(), n));
        }

        // The peer answers again: nothing lost, late or of its own; still silent on its probes.
        mood_.lostRequests = mood_.lostAnswers = mood_.late = mood_.ownFrames = 0;
        for (auto& [id, peer] : peers_) {
            peer.Hurry();
        }
        if (server_.request != kServerA.request) {
            ASSERT_NO_FATAL_FAILURE(Define(active_, kServerA));
        }
        Note("end phase");
        for (int n = 0; n < kEndTransfers; ++n) {
            // A server silent on every probe answers nothing that tells a late answer from a current
            // one unless the application asks about an object it owes nothing of.
            Transfer t = RandomTransfer();
            if (mood_.silentOnAllProbes && n == 0) {
                t = {SDO_UPLOAD, kFresh, {}, 4};
            }
            std::uint32_t state = 0;
            ASSERT_NO_FATAL_FAILURE(RunTransfer(t, -1 - n, &state));
            if (n >= kBackInStep) {
                ASSERT_EQ(state, SDO_DONE) << "end transfer " << n << " failed: not back in step\n"
                                           << History();
            }
        }
    }

    Transfer RandomTransfer() {
        Transfer t{};
        const bool longOne = Chance(random_, 25);
        t.object = longOne ? kLong : kShort[Draw(random_, std::size(kShort))];
        t.direction = Chance(random_, 50) ? SDO_UPLOAD : SDO_DOWNLOAD;
        if (t.direction == SDO_DOWNLOAD) {
            // The write counter in every four bytes: each download writes bytes of its own.
            ++writes_;
            const std::size_t size = longOne ? kLongSize : 4;
            for (std::size_t i = 0; i < size; ++i) {
                t.data.push_back(static_cast<std::uint8_t>(writes_ >> (8 * (i % 4))));
            }
            t.length = static_cast<std::uint32_t>(size);
        } else {
            t.length = longOne ? 16 : 4;
        }
        return t;
    }

    // What the application does with the client between two transfers, now and then.
    void Between() {
        const std::uint64_t what = Draw(random_, 1000);
        if (what < 10) {
            Note("restart");
            ASSERT_NO_FATAL_FAILURE(Restart());
        } else if (what < 25) {
            Note("away to the other server and back");
            ASSERT_NO_FATAL_FAILURE(Define(active_, kServerB));
            const std::uint64_t there = Draw(random_, 4);
            for (std::uint64_t i = 0; i < there; ++i) {
                ASSERT_NO_FATAL_FAILURE(RunTransfer(RandomTransfer(), -1));
            }
            ASSERT_NO_FATAL_FAILURE(Define(active_, kServerA));
        } else if (what < 35) {
            Note("undefined and defined again");
            ASSERT_EQ(SdocUndefineClient(active_), CCM_OK);
            ASSERT_NO_FATAL_FAILURE(Define(active_, kServerA));
        } else if (what < 50) {
            // The client leaves the server, undefined or disabled by an invalid COB-ID; the other
            // client takes the server on.
            const std::uint16_t other = active_ == kClients[0] ? kClients[1] : kClients[0];
            switch (Draw(random_, 4)) {
                case 0:
                    Note("undefined; the other client takes the server");
                    ASSERT_EQ(SdocUndefineClient(active_), CCM_OK);
                    break;
                case 1:
                case 2: {
                    // Both COB-IDs, one after the other: another client cannot take one still in use.
                    const std::uint8_t sub = Chance(random_, 50) ? 1 : 2;
                    Note("disabled through its object's subindex " + std::to_string(sub) +
                         ", then the other" + "; the other client takes the server");
                    for (const std::uint8_t s : {sub, static_cast<std::uint8_t>(3 - sub)}) {
                        const std::uint32_t cob = 0x80000000u | (s == 1 ? kServerA.request : kServerA.answer);
                        ASSERT_EQ(CcmWriteObject(active_, s, &cob, 4), CCM_OK);
                    }
                    break;
                }
                default: {
                    Note("disabled by a definition; the other client takes the server");
                    const SdocClientEntry e{SDOC_SET_RECEIVE_ID | SDOC_SET_TRANSMIT_ID,
                                            0,
                                            active_,
                                            0x80000000u | kServerA.answer,
                                            0x80000000u | kServerA.request,
                                            0};
                    ASSERT_EQ(SdocDefineClient(&e), CCM_OK);
                    break;
                }
            }
            active_ = other;
            ASSERT_NO_FATAL_FAILURE(Define(active_, kServerA));
        }
    }

    void Restart() {
        bridge.LetStatusPollsGo();
        ASSERT_EQ(CcmShutDownCANopen(), CCM_OK);
        ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
        const SdocClientEntry fence{
            0x0F, 0, kFence, kFenceServer.answer, kFenceServer.request, kFenceServer.node};
        ASSERT_EQ(CcmSdocDefineClientTab(&fence, 1), CCM_OK);
        ASSERT_NO_FATAL_FAILURE(Define(active_, server_));
    }

    void Define(std::uint16_t client, Server server) {
        const SdocClientEntry e{0x0F, 0, client, server.answer, server.request, server.node};
        ASSERT_EQ(CcmSdocDefineClientTab(&e, 1), CCM_OK);
        server_ = server;
    }

    // Reads an object no transfer names on both servers from a peer that loses nothing, so that
    // nothing is owed there (a read behind a barrier may read a silent probe first: it goes again).
    void Settle() {
        const Mood mood = mood_;
        mood_ = Mood{0, 0, 0, 0, mood.silentOnAllProbes};
        for (const Server& s : {kServerB, kServerA}) {
            ASSERT_NO_FATAL_FAILURE(Define(active_, s));
            std::uint32_t state = 0;
            for (int i = 0; i < 3 && state != SDO_ABORTED_BY_SERVER; ++i) {
                ASSERT_NO_FATAL_FAILURE(RunTransfer({SDO_UPLOAD, {0x2FFF, 0}, {}, 4}, -1, &state));
            }
            ASSERT_EQ(state, SDO_ABORTED_BY_SERVER) << History();
        }
        mood_ = mood;
        for (auto& [id, peer] : peers_) {
            peer.Hurry();
        }
    }

    // Polls the active client's state once; gives the result once the transfer ended.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> Poll() {
        std::uint32_t state = SDO_BUSY;
        std::uint32_t code = 0;
        EXPECT_EQ(CcmSdocGetState(active_, &state, &code), CCM_OK);
        if (state == SDO_BUSY) {
            return std::nullopt;
        }
        return std::make_pair(state, code);
    }

    // One step: the peers hear what was sent and send what is due; with nothing to send while the
    // transfer waits, the stack's clock passes its time-out.
    void Step(std::optional<std::pair<std::uint32_t, std::uint32_t>>* result) {
        ++step_;
        std::vector<CdrvMessage> batch;
        for (auto& [id, peer] : peers_) {
            peer.Hear(SentFrames(bridge, id), step_);
            peer.MaybeOwnFrame(step_);
            peer.TakeDue(step_, &batch);
        }
        for (const CdrvMessage& m : batch) {
            Note("  <- " + std::to_string(m.identifier - 0x580) + ": " +
                 Hex(Bytes(m.data, m.data + m.length)));
        }
        if (!batch.empty()) {
            ASSERT_TRUE(DeliverBehindFence(bridge, kFence, kFenceServer.request, kFenceServer.answer, batch));
            *result = Poll();
            return;
        }
        if ((*result = Poll())) {
            return;
        }
        Note("  time-out");
        clock_.Advance(kTimeout + 1);
        ASSERT_EQ(CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT), CCM_OK);
        ASSERT_TRUE(bridge.WaitUntil([&] { return (*result = Poll()).has_value(); })) << "no time-out";
    }

    // Runs one transfer to its end and checks what it reports; `n` numbers it in the history.
    void RunTransfer(const Transfer& t, long n, std::uint32_t* reported = nullptr) {
        Peer& peer = peers_.at(server_.request);
        const std::size_t first = SentFrames(bridge, server_.request).size();
        Bytes buffer = t.direction == SDO_DOWNLOAD ? t.data : Bytes(t.length, 0xEE);
        const SdoTransfer s{active_,  t.object.index, t.object.subindex, buffer.data(),
                            t.length, kTimeout,       t.direction,       nullptr};
        Note("transfer " + std::to_string(n) + " on " + std::to_string(active_ - 0x1280) + " to node " +
             std::to_string(server_.node) + ": " + (t.direction == SDO_UPLOAD ? "upload " : "download ") +
             Text(t.object) + (t.direction == SDO_DOWNLOAD ? " " + Hex(t.data) : ""));
        ASSERT_EQ(CcmSdocStartTransfer(&s), CCM_OK);
        std::optional<std::pair<std::uint32_t, std::uint32_t>> result;
        ASSERT_TRUE(bridge.WaitUntil([&] {
            return SentFrames(bridge, server_.request).size() > first || (result = Poll()).has_value();
        })) << "no frame and no end";
        for (int steps = 0; !result; ++steps) {
            ASSERT_LT(steps, 1000) << "the transfer never ends\n" << History();
            ASSERT_NO_FATAL_FAILURE(Step(&result));
        }
        for (auto& [id, p] : peers_) {
            p.Hear(SentFrames(bridge, id), step_);
        }
        Note("  " + std::string(result->first == SDO_DONE ? "done" : "failed") + " " +
             std::to_string(result->second) + (t.direction == SDO_UPLOAD ? " " + Hex(buffer) : ""));
        if (reported != nullptr) {
            *reported = result->first;
        }
        const std::size_t owed = SdocOwedEntries(active_);
        ASSERT_LE(owed, kOwedBound) << History();
        if (result->first != SDO_DONE) {
            return;
        }
        if (t.direction == SDO_DOWNLOAD) {
            ASSERT_TRUE(peer.Confirmed(t.data)) << "a download done that the peer did not confirm\n"
                                                << History();
            return;
        }
        // Each part of the upload answers a request of it, about its object.
        std::vector<std::uint32_t> serials;
        if (t.object == kLong) {
            serials = {U32(buffer.data()), U32(buffer.data() + 7) & 0xFFFFFFu};
        } else {
            serials = {U32(buffer.data())};
        }
        for (const std::uint32_t serial : serials) {
            const Peer::Answered* a = peer.Note(serial);
            ASSERT_NE(a, nullptr) << "an upload done with no answer of the peer: " << Hex(buffer) << "\n"
                                  << History();
            ASSERT_GE(a->request, first) << "an upload done with the answer to request " << a->request
                                         << ", sent before it began (" << first << ")\n"
                                         << History();
            ASSERT_EQ(a->object, t.object)
                << "an upload done with the answer about " << Text(a->object) << "\n"
                << History();
        }
    }

    void Note(std::string line) {
        history_.push_back(std::move(line));
        if (history_.size() > 4000 + static_cast<std::size_t>(HistoryLines())) {
            history_.erase(history_.begin(), history_.begin() + 1000);
        }
    }

    // The lines of history a failure shows: KINETRA_RANDOM_HISTORY, or the last 400.
    static long HistoryLines() {
        static const long lines = static_cast<long>(RandomRunNumber("KINETRA_RANDOM_HISTORY", 400));
        return lines;
    }

    // The recent history, enough to follow a failure back.
    std::string History() const {
        std::string text = moodText_ + "\nrecent history (oldest first):\n";
        const std::size_t lines = static_cast<std::size_t>(HistoryLines());
        const std::size_t from = history_.size() > lines ? history_.size() - lines : 0;
        for (std::size_t i = from; i < history_.size(); ++i) {
            text += history_[i] + "\n";
        }
        return text;
    }

    HeldStackClock clock_;
    std::mt19937_64 random_;
    Mood mood_;
    std::map<std::uint32_t, Peer> peers_;
    std::vector<std::string> history_;
    std::string moodText_;
    std::uint16_t active_ = kClients[0];
    Server server_ = kServerA;
    std::uint64_t step_ = 0;
    std::uint64_t writes_ = 0;
};

TEST_F(SdocRandom, EveryTransferTakesItsOwnAnswerAndTheClientGetsBackInStep) {
    // Every seed runs (each on a stack of its own); the failed ones are named at the end.
    std::string failed;
    for (const std::uint64_t seed : RandomSeeds(kFixedSeeds)) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (KINETRA_RANDOM_SEEDS=" + std::to_string(seed) + ")");
        const ::testing::TestResult& result =
            *::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int parts = result.total_part_count();
        RunSeed(seed);
        if (result.total_part_count() != parts) {
            failed += " " + std::to_string(seed);
        }
    }
    EXPECT_TRUE(failed.empty()) << "failed seeds:" << failed;
}

}  // namespace
}  // namespace kinetra::nodestack::test
