/*
 * Turns a run document into running fault proxies. `from_run` copies each proxy and gives it the
 * faults of its last entry in the first phase. `check_before_network` repeats every check `start`
 * makes short of the resolver and binding, adds each later phase's faults, and names the document
 * path at fault. `start` validates, builds a fault runtime per proxy, parses the listen address
 * and resolves the upstream before opening anything. It then starts the recorder and binds the
 * proxies in order, tearing down what it bound if any bind fails. `RunningEngine` shares one
 * shutdown token with every proxy; `shutdown` cancels it and joins TCP proxies, UDP proxies, the
 * recorder and the collector, in that order.
 */
#include "ostrel-engine/engine.hpp"

#include <algorithm>

#include "ostrel-engine/proxy/address.hpp"

namespace ostrel::engine {

namespace {

// A proxy whose faults, listen address and upstream have been checked, ready to bind.
struct PreparedProxy {
    std::string name;
    model::TransportProtocol protocol;
    asio::ip::tcp::endpoint listen;
    std::string listen_text;  // as the document gives it, for errors
    std::string upstream;
    FaultRuntime runtime;
};

// Builds the InvalidUpstreamAddress refusal that both the syntax check and the resolver path
// return, so both carry the upstream text and an IoError cause.
std::unexpected<EngineError> refuse_upstream(const std::string& upstream, IoError error) {
    return std::unexpected(
        EngineError(EngineError::InvalidUpstreamAddress{upstream, std::move(error)}));
}

// What can be told of an upstream without the resolver: an address, or a host and a port.
std::expected<void, EngineError> check_upstream_syntax(const std::string& upstream) {
    // A literal socket address passes, and so does any text `split_host_port` accepts, such as
    // "database:5432"; nothing here asks the resolver.
    if (parse_socket_address(upstream) || split_host_port(upstream)) return {};
    return refuse_upstream(
        upstream,
        IoError{std::make_error_code(std::errc::invalid_argument), "invalid socket address"});
}

// Only the check counts: the proxies resolve the upstream again for every connection.
asio::awaitable<std::expected<void, EngineError>> check_upstream(const rt::Executor& executor,
                                                                 const std::string& upstream) {
    auto refuse = [&](IoError error) { return refuse_upstream(upstream, std::move(error)); };
    // A literal address needs no resolution and returns before a resolver is created.
    if (parse_socket_address(upstream)) co_return std::expected<void, EngineError>{};
    if (auto syntax = check_upstream_syntax(upstream); !syntax) {
        co_return std::unexpected(syntax.error());
    }
    // `parse_socket_address` failed and the syntax check passed, so `split_host_port` succeeded
    // and dereferencing `host_port` below is valid.
    auto host_port = split_host_port(upstream);
    // Asio's resolver runs getaddrinfo on a thread of its own, off the runtime's workers.
    asio::ip::tcp::resolver resolver(executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host_port->host, host_port->port, rt::use_tuple);
    // A resolver failure carries no text of its own, so the error's display falls back to the
    // code's message.
    if (ec) co_return refuse(IoError{rt::os_error(ec), {}});
    // Covers a lookup that reports success but yields no entries, which would otherwise pass the
    // check.
    if (results.empty()) {
        co_return refuse(IoError{std::make_error_code(std::errc::address_not_available),
                                 "the host resolved to no addresses"});
    }
    co_return std::expected<void, EngineError>{};
}

// "phases[1].proxies[0].faults": the last entry of phase `phase` for `proxy`, the one in force.
std::string faults_path(const model::Run& run, size_t phase, std::string_view proxy) {
    std::string path = "phases[" + std::to_string(phase) + "]";
    const auto& entries = run.phases[phase].proxies;
    // Walks the entries backwards so that the path names the last entry for the proxy, the one
    // `from_run` lets win: entries [a, b, a] give "proxies[2]" for a.
    for (size_t j = entries.size(); j-- > 0;) {
        if (entries[j].proxy == proxy) {
            return path + ".proxies[" + std::to_string(j) + "].faults";
        }
    }
    // With no entry for the proxy in that phase, the path stops at the phase itself.
    return path;
}

}  // namespace

FaultEngine FaultEngine::from_run(const model::Run& run) {
    // The first phase's faults are active from the start; a later entry for the same proxy wins.
    std::map<std::string, const std::vector<model::FaultSpec>*, std::less<>> first_phase;
    if (!run.phases.empty()) {
        for (const auto& entry : run.phases.front().proxies) {
            // `operator[]` overwrites, so a later entry for the same proxy replaces an earlier
            // one.
            first_phase[entry.proxy] = &entry.faults;
        }
    }
    FaultEngine engine;
    engine.proxies.reserve(run.proxies.size());
    for (const auto& proxy : run.proxies) {
        // A proxy without an entry in the first phase, or any proxy of a run with no phases,
        // starts with no faults.
        auto found = first_phase.find(proxy.name);
        engine.proxies.push_back(EngineProxy{
            .name = proxy.name,
            .listen = proxy.listen,
            .upstream = proxy.upstream,
            .faults = found == first_phase.end() ? std::vector<model::FaultSpec>{} : *found->second,
            .protocol = proxy.protocol,
        });
    }
    return engine;
}

std::expected<void, NetworkCheckFailure> check_before_network(const model::Run& run) {
    // Builds the same proxies `start` would receive, so the checks below see exactly what it
    // would.
    const FaultEngine engine = FaultEngine::from_run(run);
    if (auto valid = validate_engine_proxies(engine.proxies); !valid) {
        return std::unexpected(NetworkCheckFailure{
            EngineError(EngineError::InvalidConfiguration{valid.error()}), valid.error().path()});
    }
    // Attaches the proxy's name and listen text to the error, and pairs it with the document path.
    auto refuse = [](EngineError error, const EngineProxy& proxy, std::string path) {
        return std::unexpected(NetworkCheckFailure{
            std::move(error).at({proxy.name, proxy.listen}), std::move(path)});
    };
    // In the order start takes them: each proxy's first faults, listen address and upstream.
    for (size_t i = 0; i < engine.proxies.size(); ++i) {
        const auto& proxy = engine.proxies[i];
        const std::string at = "proxies[" + std::to_string(i) + "]";
        const bool udp = proxy.protocol == model::TransportProtocol::Udp;
        // Fault support depends on the protocol, so the same fault list can pass for a TCP proxy
        // and fail for a UDP one.
        if (auto runtime = FaultRuntime::create(proxy.faults, udp); !runtime) {
            return refuse(runtime.error(), proxy, faults_path(run, 0, proxy.name));
        }
        // Only the syntax is checked; a port already in use surfaces only when `start` binds.
        if (!parse_socket_address(proxy.listen)) {
            return refuse(EngineError(EngineError::InvalidListenAddress{
                              proxy.listen, std::string(kInvalidSocketAddress)}),
                          proxy, at + ".listen");
        }
        // Only the syntax is checked; a host name that does not resolve passes here and fails in
        // `start`.
        if (auto syntax = check_upstream_syntax(proxy.upstream); !syntax) {
            return refuse(syntax.error(), proxy, at + ".upstream");
        }
    }
    // A timed run installs each later phase's faults as it reaches it.
    for (size_t i = 1; i < run.phases.size(); ++i) {
        for (const auto& entry : run.phases[i].proxies) {
            const auto proxy = std::ranges::find(engine.proxies, entry.proxy, &EngineProxy::name);
            if (proxy == engine.proxies.end()) continue;  // validation refuses unknown names
            const bool udp = proxy->protocol == model::TransportProtocol::Udp;
            if (auto runtime = FaultRuntime::create(entry.faults, udp); !runtime) {
                return refuse(runtime.error(), *proxy, faults_path(run, i, proxy->name));
            }
        }
    }
    return {};
}

// Turns the proxies into their own run and their faults into its only phase, so that
// `run.validate` applies the document rules to proxies that did not come from a checked run.
std::expected<void, model::ValidationError> validate_engine_proxies(
    const std::vector<EngineProxy>& proxies) {
    model::Run run;
    run.schema_version = 1;
    run.name = "engine";
    model::Phase initial;
    initial.name = "initial";
    for (const auto& proxy : proxies) {
        run.proxies.push_back(
            model::Proxy{proxy.name, proxy.protocol, proxy.listen, proxy.upstream});
        initial.proxies.push_back(model::ProxyFaults{proxy.name, proxy.faults});
    }
    run.phases.push_back(std::move(initial));
    return run.validate();
}

// Rvalue-qualified: call it on a moved FaultEngine, e.g. `std::move(engine).start(executor)`.
asio::awaitable<std::expected<std::shared_ptr<RunningEngine>, EngineError>> FaultEngine::start(
    rt::Executor executor, std::vector<rt::Executor> workers) && {
    using Result = std::expected<std::shared_ptr<RunningEngine>, EngineError>;
    // `proxies` is a public field and may have been filled by hand, so the document rules are
    // applied again here.
    if (auto valid = validate_engine_proxies(proxies); !valid) {
        co_return std::unexpected(EngineError(EngineError::InvalidConfiguration{valid.error()}));
    }

    // Nothing opens a socket until every proxy has been checked.
    std::map<std::string, FaultRuntime, std::less<>> runtimes;
    std::vector<PreparedProxy> prepared;
    for (const auto& proxy : proxies) {
        auto place = [&proxy](EngineError error) {
            return std::unexpected(std::move(error).at({proxy.name, proxy.listen}));
        };
        auto runtime =
            FaultRuntime::create(proxy.faults, proxy.protocol == model::TransportProtocol::Udp);
        if (!runtime) co_return place(runtime.error());
        // `insert_or_assign` keeps the runtime of the last proxy with a given name.
        runtimes.insert_or_assign(proxy.name, *runtime);
        auto listen = parse_socket_address(proxy.listen);
        if (!listen) {
            co_return place(EngineError(EngineError::InvalidListenAddress{
                proxy.listen, std::string(kInvalidSocketAddress)}));
        }
        // Upstreams resolve one after another, still before any socket opens, so a name that does
        // not resolve fails `start` with nothing left to close.
        if (auto checked = co_await check_upstream(executor, proxy.upstream); !checked) {
            co_return place(checked.error());
        }
        prepared.push_back(PreparedProxy{proxy.name, proxy.protocol, *listen, proxy.listen,
                                         proxy.upstream, *runtime});
    }

    // Plain `new` because the constructor is private and only this friend can reach it;
    // `std::make_shared` could not.
    std::shared_ptr<RunningEngine> engine(new RunningEngine());
    engine->executor_ = executor;
    engine->runtimes_ = std::move(runtimes);
    // Without `transport_events` the recorder gets no sender, and `take_transport_events` returns
    // nullopt.
    std::optional<rt::QueueSender<model::TransportRecord>> records;
    if (transport_events) {
        auto [sender, receiver] = rt::make_queue<model::TransportRecord>(*transport_events);
        records = std::move(sender);
        engine->transport_events_ = std::move(receiver);
    }
    // The recorder starts before any bind because every proxy is handed a reference to it.
    auto [recorder, collector] = ObservationRecorder::start(std::move(records), executor);
    engine->recorder_ = std::move(recorder);
    engine->collector_ = std::move(collector);
    engine->progress_ = rt::make_broadcast<model::RunProgress>(kProgressCapacity);

    // Binds in document order; the first failure stops the loop, and the proxies already bound are
    // torn down.
    for (auto& proxy : prepared) {
        std::optional<IoError> bind_error;
        if (proxy.protocol == model::TransportProtocol::Udp) {
            // The UDP endpoint reuses the address and port already parsed into the TCP endpoint
            // type.
            auto bound = RunningUdpProxy::bind(
                asio::ip::udp::endpoint(proxy.listen.address(), proxy.listen.port()), proxy.name,
                proxy.upstream, proxy.runtime, engine->shutdown_token_, *engine->recorder_,
                executor);
            if (bound) {
                // The endpoints come from the bound sockets, so they can differ from the listen
                // text, for instance when port 0 was given.
                engine->udp_endpoints_.push_back(bound->local_address());
                engine->udp_proxies_.push_back(std::move(*bound));
            } else {
                bind_error = bound.error();
            }
        } else {
            auto bound =
                RunningTcpProxy::bind(proxy.listen, proxy.name, proxy.upstream, proxy.runtime,
                                      engine->shutdown_token_, *engine->recorder_, executor,
                                      workers);
            if (bound) {
                engine->tcp_endpoints_.push_back(bound->local_address());
                engine->tcp_proxies_.push_back(std::move(*bound));
            } else {
                bind_error = bound.error();
            }
        }
        if (bind_error) {
            // Stop what already runs so that its ports are free again when start returns.
            engine->shutdown_token_.cancel();
            // Each started proxy is joined only after the token is cancelled; their own errors are
            // dropped, because the bind error is what start reports.
            for (auto& started : engine->tcp_proxies_) (void)co_await std::move(started).join();
            engine->tcp_proxies_.clear();
            for (auto& started : engine->udp_proxies_) (void)co_await std::move(started).join();
            engine->udp_proxies_.clear();
            (void)co_await engine->recorder_->stop();
            if (engine->collector_) (void)co_await engine->collector_->join();
            engine->collector_.reset();
            // The place uses the listen text as written in the document rather than the parsed
            // endpoint.
            co_return std::unexpected(EngineError(EngineError::Io{std::move(*bind_error)})
                                          .at({proxy.name, proxy.listen_text}));
        }
    }
    // One permit, so at most one control session holds the engine at a time.
    engine->control_ = rt::Semaphore::create(1);
    co_return Result(std::move(engine));
}

RunningEngine::~RunningEngine() {
    // Only cancels: the proxies and the recorder are not joined, so nothing waits for them to end.
    shutdown_token_.cancel();
}

asio::awaitable<std::expected<model::TransportSummary, EngineError>> RunningEngine::shutdown() {
    // Cancelling first lets every proxy's join below finish.
    shutdown_token_.cancel();
    std::vector<EngineError> errors;
    // Each proxy is joined even after one has failed, and the failures are gathered into a single
    // ShutdownErrors.
    for (auto& proxy : tcp_proxies_) {
        auto joined = co_await std::move(proxy).join();
        if (!joined) errors.push_back(joined.error());
    }
    tcp_proxies_.clear();
    for (auto& proxy : udp_proxies_) {
        auto joined = co_await std::move(proxy).join();
        if (!joined) errors.push_back(joined.error());
    }
    udp_proxies_.clear();
    if (!errors.empty()) {
        co_return std::unexpected(EngineError(EngineError::ShutdownErrors{std::move(errors)}));
    }
    // Stopping the recorder yields the final transport summary; the collector is joined after it.
    auto summary = co_await recorder_->stop();
    if (!summary) co_return std::unexpected(summary.error());
    if (collector_) {
        auto collected = co_await collector_->join();
        collector_.reset();
        // A collector failure keeps only its text, reported as ProxyTask.
        if (!collected) {
            co_return std::unexpected(
                EngineError(EngineError::ProxyTask{collected.error().text()}));
        }
    }
    co_return std::move(*summary);
}

}  // namespace ostrel::engine
