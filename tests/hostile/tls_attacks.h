// Attacks on the TLS layer itself: handshakes that never end or trickle a
// byte at a time, bodies in records of one byte, answers left unread in the
// middle of a record, renegotiation and key-update requests. Their client
// runs OpenSSL over memory buffers, so the test decides how each encrypted
// byte leaves and whether it is read. Header-only, for the hostile-client
// suite; every attack ends by itself within its stated time.
#pragma once

#include <thread>

#include "tests/hostile/attacks.h"

namespace hostile {

// Opens `connections` connections that never finish their handshake: every
// other one sends half a ClientHello, the rest a whole one and nothing after
// the server's answer. Returns them, open, once all are sent.
inline std::vector<std::unique_ptr<BufferedTlsClient>> UnfinishedHandshakes(int port, int connections,
                                                                            Outcome& out) {
  std::vector<std::unique_ptr<BufferedTlsClient>> all;
  for (int i = 0; i < connections; ++i) {
    all.push_back(std::make_unique<BufferedTlsClient>(port, 0, 1000));
    if (all.back()->SendHello(i % 2 ? 100 : SIZE_MAX)) out.connections++;
  }
  return all;
}

// Runs `connections` handshakes at once, each sent one byte every `every`,
// then a device's batch on each connection. Counts the batches answered.
inline void ByteByByteHandshakes(int port, int connections, std::chrono::milliseconds every, Outcome& out) {
  OnThreads(connections, [&](int i) {
    BufferedTlsClient client(port, 0, 5000);
    if (!client.Handshake(1, every)) return;
    out.connections++;
    std::string fields = "loja=VELDOR&tag=TM0002&representante=1234&coddh=2026122450" + std::to_string(1000000 + i) +
                         "&totallote=00012345";
    if (client.Send(Post("/uploadxml", fields + "&xmldata=%3Cpedido%3E1%3C%2Fpedido%3E")) &&
        client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n") && client.Send(Post("/xmlverify", fields)) &&
        client.ReadResponse().ends_with("\r\n\r\nTotal do Lote: 123,45")) {
      out.answered++;
    }
  });
}

// Uploads a batch of `size` bytes on each of `connections` connections at
// once, every request byte in a TLS record of its own, then confirms it.
// Counts the confirmations that answered the batch's total.
inline void OneByteRecords(int port, int connections, size_t size, Outcome& out) {
  OnThreads(connections, [&](int i) {
    BufferedTlsClient client(port, 0, 30000);
    if (!client.Handshake()) return;
    out.connections++;
    std::string fields = "loja=VELDOR&tag=TM0003&representante=1234&coddh=2026122460" + std::to_string(1000000 + i) +
                         "&totallote=00012345";
    client.set_record_size(1);
    if (!client.Send(Post("/uploadxml", fields + "&xmldata=" + std::string(size, 'r')))) return;
    client.set_record_size(16384);
    if (client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n") && client.Send(Post("/xmlverify", fields)) &&
        client.ReadResponse().ends_with("\r\n\r\nTotal do Lote: 123,45")) {
      out.answered++;
    }
  });
}

// Opens `connections` connections that each ask `requests` times, pipelined,
// for /lerxml with `body`, read `raw_bytes` encrypted bytes of the answers
// (not a whole number of records) and stop reading for `hold`. Then each
// reads on: counts the connections that got every answer whole, its body
// `answer_size` bytes.
inline void StopReadingMidRecord(int port, int connections, const std::string& body, int requests,
                                 size_t raw_bytes, size_t answer_size, std::chrono::milliseconds hold,
                                 Outcome& out) {
  std::vector<std::unique_ptr<BufferedTlsClient>> all;
  std::string one = Post("/lerxml", body);
  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += one;
  for (int i = 0; i < connections; ++i) {
    all.push_back(std::make_unique<BufferedTlsClient>(port, 0, 5000));
    if (all.back()->Handshake() && all.back()->Send(pipelined) && all.back()->RawRead(raw_bytes) == raw_bytes) {
      out.connections++;
    }
  }
  std::this_thread::sleep_for(hold);
  for (auto& c : all) {
    int whole = 0;
    for (int i = 0; i < requests; ++i) {
      std::string answer = c->ReadResponse();
      size_t end = answer.find("\r\n\r\n");
      if (answer.starts_with("HTTP/1.1 200 OK\r\n") && end != std::string::npos && answer.size() - end - 4 == answer_size) {
        whole++;
      }
    }
    if (whole == requests) out.answered++;
  }
}

// For `duration`, on `connections` connections at once: TLS 1.2 clients ask
// to renegotiate, again on a new connection each time the server refuses;
// TLS 1.3 clients ask for key updates, 100 before each request. Counts the
// renegotiations the server went through with in `renegotiated`, and the
// requests answered after key updates in `out.answered`.
inline void RenegotiationRequests(int port, int connections, std::chrono::milliseconds duration,
                                  std::atomic<int>& renegotiated, Outcome& out) {
  auto until = Clock::now() + duration;
  OnThreads(connections, [&](int i) {
    while (Clock::now() < until) {
      bool tls12 = i % 2 == 0;
      BufferedTlsClient client(port, tls12 ? TLS1_2_VERSION : 0, 5000);
      if (!client.Handshake()) continue;
      out.connections++;
      if (tls12) {
        if (client.Renegotiate()) renegotiated++;
        continue;
      }
      for (int round = 0; round < 10 && Clock::now() < until; ++round) {
        for (int k = 0; k < 100; ++k) {
          client.RequestKeyUpdate();
          if (!client.Send("")) break;
        }
        if (!client.Send(wire_test::Get("/nada")) || !client.ReadResponse().starts_with("HTTP/1.1 ")) break;
        out.answered++;
      }
    }
  });
}

}  // namespace hostile
