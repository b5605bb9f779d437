/*
 * Keeps the book of live TCP streams and UDP exchanges, along with their counters.
 * ObservationRecorder::start spawns collect, a coroutine that owns a table of open entries and
 * drains one message queue. Open adds an entry. Finish removes an entry, folds its bytes and
 * outcome into the shared LiveMetrics, and may pass a TransportRecord on to the record queue.
 * Snapshot answers with a summary, and Stop answers with a final summary and ends the loop.
 * announce counts a transport, sends its Open and returns an ObservationGuard; the guard sends the
 * matching Finish, or a cancelled one if it is dropped while still armed.
 */
#include "ostrel-engine/observation.hpp"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace ostrel::engine {

namespace observation {

namespace {

model::TcpStreamOutcome as_tcp(const Outcome& outcome) {
    // A UDP outcome is converted to its TCP counterpart; FaultDropped becomes FaultReset, the
    // fault outcome TCP uses.
    if (const auto* tcp = std::get_if<model::TcpStreamOutcome>(&outcome)) return *tcp;
    switch (std::get<model::UdpExchangeOutcome>(outcome)) {
        case model::UdpExchangeOutcome::Active:
            return model::TcpStreamOutcome::Active;
        case model::UdpExchangeOutcome::Completed:
            return model::TcpStreamOutcome::Completed;
        case model::UdpExchangeOutcome::TransferFailed:
            return model::TcpStreamOutcome::TransferFailed;
        case model::UdpExchangeOutcome::Cancelled:
            return model::TcpStreamOutcome::Cancelled;
        case model::UdpExchangeOutcome::FaultDropped:
            return model::TcpStreamOutcome::FaultReset;
    }
    std::unreachable();
}

model::UdpExchangeOutcome as_udp(const Outcome& outcome) {
    if (const auto* udp = std::get_if<model::UdpExchangeOutcome>(&outcome)) return *udp;
    switch (std::get<model::TcpStreamOutcome>(outcome)) {
        case model::TcpStreamOutcome::Active:
            return model::UdpExchangeOutcome::Active;
        case model::TcpStreamOutcome::Completed:
            return model::UdpExchangeOutcome::Completed;
        // The UDP outcomes have no connect failure, so both TCP failures become TransferFailed.
        case model::TcpStreamOutcome::UpstreamConnectFailed:
        case model::TcpStreamOutcome::TransferFailed:
            return model::UdpExchangeOutcome::TransferFailed;
        case model::TcpStreamOutcome::Cancelled:
            return model::UdpExchangeOutcome::Cancelled;
        case model::TcpStreamOutcome::FaultReset:
            return model::UdpExchangeOutcome::FaultDropped;
    }
    std::unreachable();
}

Outcome cancelled(model::TransportProtocol protocol) {
    if (protocol == model::TransportProtocol::Tcp) return model::TcpStreamOutcome::Cancelled;
    return model::UdpExchangeOutcome::Cancelled;
}

Outcome active(model::TransportProtocol protocol) {
    if (protocol == model::TransportProtocol::Tcp) return model::TcpStreamOutcome::Active;
    return model::UdpExchangeOutcome::Active;
}

// Version-4 ids are random, so two words of their bytes spread well enough.
struct UuidHash {
    size_t operator()(const model::Uuid& id) const noexcept {
        uint64_t high = 0;
        uint64_t low = 0;
        std::memcpy(&high, id.bytes.data(), sizeof high);
        std::memcpy(&low, id.bytes.data() + sizeof high, sizeof low);
        // The low word is scrambled by a multiply before the xor, so ids whose two words are equal
        // do not all hash to zero.
        return static_cast<size_t>(high ^ (low * 0x9e3779b97f4a7c15ULL));
    }
};

using EntryTable = std::unordered_map<model::Uuid, Entry, UuidHash>;

model::TransportSummary summarize(const EntryTable& entries, const LiveMetrics& live) {
    model::TransportSummary summary;
    for (const auto& [id, entry] : entries) {
        // Entries still open are reported as active, with no close time and no failure.
        auto record =
            transport_record(id, entry, std::nullopt, active(entry.protocol), std::nullopt);
        if (auto* tcp = std::get_if<model::TcpStreamRecord>(&record.value)) {
            summary.tcp_streams.push_back(std::move(*tcp));
        } else {
            summary.udp_exchanges.push_back(
                std::get<model::UdpExchangeRecord>(std::move(record.value)));
        }
    }
    model::sort_tcp_records(summary.tcp_streams);
    model::sort_udp_records(summary.udp_exchanges);
    // After the lists, so the counts include at least everything the lists show.
    summary.status = live.status();
    return summary;
}

void count_completed(LiveMetrics& live, const Entry& entry,
                     const std::optional<model::TransportFailure>& failure) {
    const TransportMetrics& metrics = *entry.metrics;
    const bool impacted = metrics.impacted();
    if (entry.protocol == model::TransportProtocol::Tcp) {
        live.tcp.total_bytes_to_upstream.fetch_add(metrics.bytes_to_upstream());
        live.tcp.total_bytes_to_client.fetch_add(metrics.bytes_to_client());
        live.tcp.completed.fetch_add(1);
        live.tcp.active.fetch_sub(1);
        if (impacted) live.tcp.active_impacted.fetch_sub(1);
        // A failed transport is counted both as completed and as failed.
        if (failure) live.tcp.failed.fetch_add(1);
    } else {
        live.udp.total_request_bytes.fetch_add(metrics.bytes_to_upstream());
        live.udp.total_response_bytes.fetch_add(metrics.bytes_to_client());
        live.udp.completed.fetch_add(1);
        live.udp.active.fetch_sub(1);
        if (impacted) live.udp.active_impacted.fetch_sub(1);
        if (failure) live.udp.failed.fetch_add(1);
    }
    if (failure) {
        // Only the most recent failure is kept; each new one replaces the last.
        live.last_failure.exchange(
            std::make_shared<const std::optional<model::TransportFailure>>(*failure));
    }
}

asio::awaitable<void> collect(rt::QueueReceiver<Message> receiver,
                              std::optional<rt::QueueSender<model::TransportRecord>> record_sender,
                              std::shared_ptr<LiveMetrics> live) {
    // Locals rather than parameters: parameters live until the frame is destroyed, and the
    // ending below must close both queues at a point of its choosing.
    auto messages = std::move(receiver);
    auto records = std::move(record_sender);
    EntryTable entries;
    std::optional<rt::OneShotSender<model::TransportSummary>> stop_reply;
    std::optional<model::TransportSummary> final_summary;

    // The loop ends when receive yields no message, or at the first Stop.
    while (auto message = co_await messages.receive()) {
        if (auto* open = std::get_if<Open>(&*message)) {
            // An Open for an id already in the table replaces its entry, and the old entry is
            // never counted as completed.
            entries.insert_or_assign(open->id, std::move(open->entry));
        } else if (auto* finish = std::get_if<Finish>(&*message)) {
            auto node = entries.extract(finish->id);
            // A Finish for an unknown id, or a second Finish for the same id, is ignored and
            // counts nothing.
            if (node.empty()) continue;
            const Entry& entry = node.mapped();
            // The transport has ended: its counters no longer move, so the totals and a record
            // built after them agree.
            count_completed(*live, entry, finish->failure);
            if (!records) continue;
            // A record is built only when there is room for it: with nobody reading, every
            // transport would otherwise pay for a record that is dropped at once.
            rt::TrySend offered = records->probe();
            // The record is built and sent with try_send only when probe reports room; try_send's
            // own answer then decides what follows.
            if (offered == rt::TrySend::Sent) {
                offered = records->try_send(transport_record(finish->id, entry, finish->closed_at,
                                                             finish->outcome,
                                                             std::move(finish->failure)));
            }
            // Full, whether from probe or from try_send, drops the record and counts it as
            // dropped.
            if (offered == rt::TrySend::Full) {
                live->dropped_records.fetch_add(1);
            } else if (offered == rt::TrySend::Closed) {
                // Once the record reader is gone, no later Finish builds a record.
                records.reset();
            }
        } else if (auto* snapshot = std::get_if<Snapshot>(&*message)) {
            snapshot->reply.send(summarize(entries, *live));
        } else {
            // The summary is taken before the break, while entries still holds the open transports
            // it lists.
            final_summary = summarize(entries, *live);
            stop_reply = std::move(std::get<Stop>(*message).reply);
            break;
        }
    }

    // Close the observation queue before answering a stop: once `stop` returns, every later
    // open, snapshot and stop must find the recorder gone. Dropping the record sender ends the
    // record reader's stream after what is already queued.
    { auto closing = std::move(messages); }
    // Clearing the table releases the metrics its entries hold before the stop is answered.
    entries.clear();
    records.reset();
    if (stop_reply) stop_reply->send(std::move(*final_summary));
}

}  // namespace

model::TransportRecord transport_record(const model::Uuid& id, const Entry& entry,
                                        std::optional<model::Timestamp> closed_at, Outcome outcome,
                                        std::optional<model::TransportFailure> failure) {
    const TransportMetrics& metrics = *entry.metrics;
    // Fields map by direction: bytes toward the upstream become a UDP record's request bytes, and
    // bytes toward the client its response bytes.
    if (entry.protocol == model::TransportProtocol::Tcp) {
        model::TcpStreamRecord record;
        record.stream_id = id;
        record.proxy = entry.proxy;
        record.peer = entry.peer;
        record.upstream = entry.upstream;
        record.opened_at = entry.opened_at;
        record.closed_at = closed_at;
        record.bytes_to_upstream = metrics.bytes_to_upstream();
        record.bytes_to_client = metrics.bytes_to_client();
        record.faults = metrics.fault_record();
        // The outcome is converted, so a UDP outcome passed for a TCP entry still yields a TCP
        // record.
        record.outcome = as_tcp(outcome);
        record.failure = std::move(failure);
        return record;
    }
    model::UdpExchangeRecord record;
    record.exchange_id = id;
    record.proxy = entry.proxy;
    record.peer = entry.peer;
    record.upstream = entry.upstream;
    record.started_at = entry.opened_at;
    record.completed_at = closed_at;
    record.request_bytes = metrics.bytes_to_upstream();
    record.response_bytes = metrics.bytes_to_client();
    record.faults = metrics.fault_record();
    record.outcome = as_udp(outcome);
    record.failure = std::move(failure);
    return record;
}

}  // namespace observation

ObservationGuard::ObservationGuard(ObservationGuard&& other) noexcept
    : sender_(std::move(other.sender_)),
      id_(other.id_),
      protocol_(other.protocol_),
      armed_(std::exchange(other.armed_, false)) {}

ObservationGuard& ObservationGuard::operator=(ObservationGuard&& other) noexcept {
    if (this != &other) {
        // The guard being overwritten sends its own cancelled Finish first, if it is still armed.
        abandon();
        sender_ = std::move(other.sender_);
        id_ = other.id_;
        protocol_ = other.protocol_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

ObservationGuard::~ObservationGuard() {
    abandon();
}

void ObservationGuard::abandon() noexcept {
    // Unarming first means a second abandon, or an abandon after a finish, sends nothing.
    if (!std::exchange(armed_, false) || !sender_.valid()) return;
    try {
        // Never waits: a full or closed queue loses the message and the entry stays open.
        sender_.try_send(observation::Finish{id_, model::Timestamp::now(),
                                             observation::cancelled(protocol_), std::nullopt});
    } catch (...) {
    }
}

asio::awaitable<void> ObservationGuard::finish_tcp(
    model::TcpStreamOutcome outcome, std::optional<model::TransportFailure> failure) && {
    return finish(std::move(*this), outcome, std::move(failure));
}

bool ObservationGuard::try_finish_tcp(model::TcpStreamOutcome outcome,
                                      std::optional<model::TransportFailure>& failure) {
    return try_finish(outcome, failure);
}

bool ObservationGuard::try_finish(observation::Outcome outcome,
                                  std::optional<model::TransportFailure>& failure) {
    // An unarmed guard, or one whose sender is gone, has nothing to finish and reports success.
    if (!armed_ || !sender_.valid()) return true;
    observation::Message message =
        observation::Finish{id_, model::Timestamp::now(), outcome, std::move(failure)};
    if (sender_.offer(message) == rt::TrySend::Full) {
        // On Full, offer leaves the message in place; the failure is moved back into the caller's
        // argument so finish can send it again with a waiting send.
        failure = std::move(std::get<observation::Finish>(message).failure);
        return false;
    }
    // Any answer other than Full unarms the guard, Closed included, and in that case the message
    // is lost.
    armed_ = false;
    return true;
}

asio::awaitable<void> ObservationGuard::finish_udp(
    model::UdpExchangeOutcome outcome, std::optional<model::TransportFailure> failure) && {
    return finish(std::move(*this), outcome, std::move(failure));
}

asio::awaitable<void> ObservationGuard::finish(ObservationGuard guard, observation::Outcome outcome,
                                               std::optional<model::TransportFailure> failure) {
    // A guard with nothing to send, or a message the queue accepts at once, ends here without
    // suspending.
    if (guard.try_finish(outcome, failure)) co_return;
    // Built as a named value: g++ 12 mishandles temporaries inside a co_await expression.
    observation::Message message =
        observation::Finish{guard.id_, model::Timestamp::now(), outcome, std::move(failure)};
    // If this coroutine is destroyed while the send waits, the guard is still armed, and its
    // destructor sends a cancelled Finish instead.
    co_await guard.sender_.send(std::move(message));
    // The guard is unarmed whether or not the send succeeded, so a closed queue never also
    // produces a cancelled Finish.
    guard.armed_ = false;
}

std::pair<ObservationRecorder, rt::Task<void>> ObservationRecorder::start(
    std::optional<rt::QueueSender<model::TransportRecord>> records, rt::Executor executor) {
    auto [sender, receiver] = rt::make_queue<observation::Message>(observation::kQueueCapacity);
    auto live = std::make_shared<LiveMetrics>();
    auto task = rt::Task<void>::spawn(
        executor, observation::collect(std::move(receiver), std::move(records), live),
        "observation collector");
    return {ObservationRecorder(std::move(sender), std::move(live)), std::move(task)};
}

asio::awaitable<std::expected<ObservationGuard, EngineError>> ObservationRecorder::open(
    model::Uuid id, std::string proxy, std::string peer, std::string upstream,
    std::shared_ptr<TransportMetrics> metrics) const {
    // The protocol is read before metrics is moved into the entry.
    const auto protocol = metrics->protocol();
    return announce(
        sender_, live_, id,
        observation::Entry{protocol, std::move(proxy), std::move(peer), std::move(upstream),
                           model::Timestamp{}, std::move(metrics)});
}

asio::awaitable<std::expected<ObservationGuard, EngineError>> ObservationRecorder::announce(
    rt::QueueSender<observation::Message> sender, std::shared_ptr<LiveMetrics> live, model::Uuid id,
    observation::Entry entry) {
    // Counted before anything can fail or wait, and kept when the collector is gone.
    if (entry.protocol == model::TransportProtocol::Tcp) {
        live->tcp.active.fetch_add(1);
        live->tcp.opened.fetch_add(1);
    } else {
        live->udp.active.fetch_add(1);
        live->udp.started.fetch_add(1);
    }
    // The empty timestamp that open passes in is replaced here, after the counters have moved.
    entry.opened_at = model::Timestamp::now();
    const auto protocol = entry.protocol;
    observation::Message message = observation::Open{id, std::move(entry)};
    // offer leaves the message in place on Full, so the same message can go out through the
    // waiting send.
    rt::TrySend offered = sender.offer(message);
    if (offered == rt::TrySend::Full) {
        const bool sent = co_await sender.send(std::move(message));
        offered = sent ? rt::TrySend::Sent : rt::TrySend::Closed;
    }
    if (offered == rt::TrySend::Closed) {
        // No guard is returned, so no Finish will ever lower the counts raised above.
        co_return std::unexpected(EngineError::ObservationRecorderStopped{});
    }
    co_return ObservationGuard(std::move(sender), id, protocol);
}

asio::awaitable<std::expected<model::TransportSummary, EngineError>> ObservationRecorder::snapshot()
    const {
    // A snapshot leaves the collector running; only a stop ends it.
    return request(sender_, false);
}

asio::awaitable<std::expected<model::TransportSummary, EngineError>> ObservationRecorder::stop()
    const {
    return request(sender_, true);
}

asio::awaitable<std::expected<model::TransportSummary, EngineError>> ObservationRecorder::request(
    rt::QueueSender<observation::Message> sender, bool stop) {
    auto [reply, response] = rt::make_oneshot<model::TransportSummary>();
    observation::Message message =
        stop ? observation::Message{observation::Stop{std::move(reply)}}
             : observation::Message{observation::Snapshot{std::move(reply)}};
    // A false send means the collector's queue is closed, so no reply can come.
    if (!co_await sender.send(std::move(message))) {
        co_return std::unexpected(EngineError::ObservationRecorderStopped{});
    }
    // Nothing to hold on to while waiting for the answer.
    sender = {};
    auto summary = co_await response.receive();
    // An empty reply means the collector dropped the reply sender without answering.
    if (!summary) co_return std::unexpected(EngineError::ObservationRecorderStopped{});
    co_return std::move(*summary);
}

}  // namespace ostrel::engine
