// DNS fault answers for arbitrary datagrams. Whether a datagram is answerable is decided here a
// second time, from the wire format alone, and every answer is checked byte by byte against the
// request it was built from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ostrel-engine/faults/dns_message.hpp"
#include "ostrel-model/fault.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace ostrel::engine {
namespace {

using model::DnsCase;

// Every DNS header is 12 bytes, so any datagram shorter than this cannot carry a question and any
// question starts at this offset.
constexpr size_t kHeader = 12;
// An added record is 16 bytes: the 12 compared against kFixed in check_answer plus 4 trailing
// bytes whose values this fuzzer leaves unchecked.
constexpr size_t kRecordSize = 16;

uint8_t at(std::span<const std::byte> data, size_t i) {
    return std::to_integer<uint8_t>(data[i]);
}

// Header, QDCOUNT of one, then a name of labels ending in a zero byte or a compression pointer,
// then QTYPE and QCLASS: the offset after the question, when all of it is in the datagram.
std::optional<size_t> expected_question_end(std::span<const std::byte> request) {
    // Bytes 4 and 5 hold QDCOUNT big-endian, so only a count of exactly one passes; the size test
    // comes first so those reads stay in bounds.
    if (request.size() < kHeader || at(request, 4) != 0 || at(request, 5) != 1) return {};
    size_t p = kHeader;
    while (true) {
        // Runs before every length byte is read, so a label whose length points past the end is
        // caught on the next pass.
        if (p >= request.size()) return {};
        const uint8_t length = at(request, p);
        if (length == 0) {
            p += 1;
            break;
        }
        // A pointer ends the name after its two bytes, and its target is never followed; if the
        // pointer's second byte is missing, p passes the size and the check below refuses it.
        if ((length & 0xC0) == 0xC0) {
            p += 2;
            break;
        }
        // Prefixes 0x40 and 0x80 are neither labels nor pointers, so the datagram is unanswerable.
        if ((length & 0xC0) != 0) return {};
        // For example, a length byte of 3 at offset 12 moves p to 16, the next length byte.
        p += 1 + length;
    }
    // With the root name alone, p is 13 and the datagram needs at least 17 bytes; 17 is then the
    // answer's length.
    if (p + 4 > request.size()) return {};
    return p + 4;
}

struct Expected {
    uint8_t rcode;
    bool truncated;
    bool random_a;
};

// Delay and Timeout send no datagram, so they map to no expectation, which the driver turns into a
// demand that no answer is built.
std::optional<Expected> expected_for(DnsCase dns_case) {
    switch (dns_case) {
        case DnsCase::Truncated:
            return Expected{0, true, false};
        case DnsCase::Refused:
            return Expected{5, false, false};
        case DnsCase::ServFail:
            return Expected{2, false, false};
        case DnsCase::NxDomain:
            return Expected{3, false, false};
        case DnsCase::EmptyAnswer:
            return Expected{0, false, false};
        case DnsCase::RandomA:
            return Expected{0, false, true};
        case DnsCase::Delay:
        case DnsCase::Timeout:
            return {};
    }
    return {};
}

void check_answer(std::span<const std::byte> request, size_t end, const Expected& expected,
                  std::span<const std::byte> answer) {
    // True when the question's last four bytes give QTYPE 1 and QCLASS 1; only then does a random
    // A answer carry a record.
    const bool a_in = at(request, end - 4) == 0 && at(request, end - 3) == 1 &&
                      at(request, end - 2) == 0 && at(request, end - 1) == 1;
    const bool with_record = expected.random_a && a_in;
    // Request bytes after the question are never copied, so the answer ends at the question unless
    // a record is added.
    FUZZ_CHECK(answer.size() == end + (with_record ? kRecordSize : 0));
    FUZZ_CHECK(answer.size() <= request.size() + kRecordSize);

    FUZZ_CHECK(at(answer, 0) == at(request, 0) && at(answer, 1) == at(request, 1));
    // QR is set and the request's bits 0x79 are kept, so bit 0x04 is cleared; a request byte of
    // 0xFF gives 0xF9, or 0xFB when truncated.
    const uint8_t flags = 0x80 | (at(request, 2) & 0x79) | (expected.truncated ? 0x02 : 0x00);
    FUZZ_CHECK(at(answer, 2) == flags);
    // Only the high bit and the four RCODE bits may be set; Refused, for example, must give 0x85.
    FUZZ_CHECK(at(answer, 3) == (0x80 | expected.rcode));
    FUZZ_CHECK(at(answer, 4) == 0 && at(answer, 5) == 1);
    FUZZ_CHECK(at(answer, 6) == 0 && at(answer, 7) == (with_record ? 1 : 0));
    // NSCOUNT and ARCOUNT are both zero.
    for (size_t i = 8; i < kHeader; ++i) FUZZ_CHECK(at(answer, i) == 0);
    // The question is echoed byte for byte, compression pointer included.
    for (size_t i = kHeader; i < end; ++i) FUZZ_CHECK(at(answer, i) == at(request, i));

    if (with_record) {
        constexpr uint8_t kFixed[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01,
                                      0x00, 0x00, 0x00, 0x1E, 0x00, 0x04};
        for (size_t i = 0; i < sizeof kFixed; ++i) FUZZ_CHECK(at(answer, end + i) == kFixed[i]);
    }
}

}  // namespace
}  // namespace ostrel::engine

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ostrel::engine;
    using ostrel::model::DnsCase;
    const std::span<const std::byte> request = ostrel::fuzz::as_bytes(data, size);
    const std::optional<size_t> end = expected_question_end(request);

    for (DnsCase dns_case :
         {DnsCase::Delay, DnsCase::Timeout, DnsCase::Truncated, DnsCase::Refused, DnsCase::ServFail,
          DnsCase::NxDomain, DnsCase::EmptyAnswer, DnsCase::RandomA}) {
        // The answer is built from the raw request; the wire-format verdict in end is the
        // independent reference it is judged against.
        const std::optional<DnsMessage> answer = dns_fault_answer(dns_case, request);
        const std::optional<Expected> expected = expected_for(dns_case);
        // No datagram is allowed when the case sends none or the request has no single complete
        // question.
        if (!expected || !end) {
            FUZZ_CHECK(!answer.has_value());
            continue;
        }
        FUZZ_CHECK(answer.has_value());
        check_answer(request, *end, *expected, *answer);
    }

    // The building blocks directly, with every RCODE and both truncation flags.
    const uint8_t rcode = size > 0 ? data[size - 1] & 0x0F : 0;
    // The input's last byte, masked to 0 through 15, picks the RCODE, so across inputs the fuzzer
    // reaches every value.
    for (bool truncated : {false, true}) {
        const std::optional<DnsMessage> answer = dns_response(request, rcode, truncated);
        // Whether a response can be built depends on the request alone, never on the RCODE or
        // truncation flag.
        FUZZ_CHECK(answer.has_value() == end.has_value());
        if (answer) check_answer(request, *end, Expected{rcode, truncated, false}, *answer);
    }
    // The random A builder still omits the record when the question is not type 1, class 1, so
    // check_answer decides from the request.
    const std::optional<DnsMessage> random_a = dns_random_a_response(request);
    FUZZ_CHECK(random_a.has_value() == end.has_value());
    if (random_a) check_answer(request, *end, Expected{0, false, true}, *random_a);
    return 0;
}
