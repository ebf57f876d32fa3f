// A stand-in extension for the host's wire tests. It answers by path:
//   /echo     the method, path, query, announced length and the body it read
//   /var      the server variable named by the query string
//   /stream   a header without Content-Length, then three separate writes
//   /flood    a header without Content-Length, then the query's count of
//             8 KiB writes, going on when they fail (as a download loop does)
//   /slow     waits the query's milliseconds, then answers like /echo
//   /maxconc  the most requests it has seen running at once
//   /bare     body bytes without a header call
//   /unread   an answer that leaves the body unread
//   /thread   the name of the thread it runs on
//   /status   "ok" with the status line "<query> Beyond" (status 200 to the block)
//   /slowunload  "ok"; TerminateExtension then takes the query's milliseconds
//   /file     a header without Content-Length, then the file at the query's
//             path, handed to the host with the transmit request where it
//             takes it, written 8 KiB at a time where it does not
//   /filew    the same, always written 8 KiB at a time
// Any other path is left unanswered with HSE_STATUS_ERROR. With
// WIRE_ECHO_THROW_AT_START set, GetExtensionVersion throws instead of
// starting, as a start-up that fails without an error code does.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "include/vok_extension.h"

namespace {

std::atomic<int> running{0};
std::atomic<int> most_running{0};
std::atomic<int> unload_ms{0};

std::string Variable(VokControlBlock* ecb, const char* name) {
  char buffer[256];
  uint32_t size = sizeof buffer;
  if (!ecb->GetServerVariable(ecb->ConnID, name, buffer, &size)) return "<none>";
  return std::string(buffer, size - 1);
}

std::string ReadBody(VokControlBlock* ecb) {
  std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  char buffer[1000];
  for (;;) {
    uint32_t size = sizeof buffer;
    if (!ecb->ReadClient(ecb->ConnID, buffer, &size) || size == 0) break;
    body.append(buffer, size);
  }
  return body;
}

std::string Digest(const std::string& body) {
  if (body.size() <= 200) return body;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  char text[32];
  std::snprintf(text, sizeof text, "fnv:%016llx", static_cast<unsigned long long>(h));
  return text;
}

void SendHeader(VokControlBlock* ecb, const std::string& status, const std::string& headers) {
  VokResponseHeader header{status.c_str(), static_cast<uint32_t>(status.size()), headers.c_str(),
                           static_cast<uint32_t>(headers.size())};
  ecb->ServerSupportFunction(ecb->ConnID, VOK_REQ_SEND_RESPONSE_HEADER, &header, nullptr, nullptr);
}

void Write(VokControlBlock* ecb, const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  ecb->WriteClient(ecb->ConnID, text.data(), &n);
}

void Answer(VokControlBlock* ecb, const std::string& text) {
  SendHeader(ecb, "200 OK",
             "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n");
  Write(ecb, text);
  ecb->dwHttpStatusCode = 200;
}

std::string Echo(VokControlBlock* ecb) {
  std::string body = ReadBody(ecb);
  return "method=" + std::string(ecb->lpszMethod) + "\npath=" + ecb->lpszPathInfo +
         "\nquery=" + ecb->lpszQueryString + "\nlength=" + Variable(ecb, "CONTENT_LENGTH") +
         "\ntotal=" + std::to_string(ecb->cbTotalBytes) + "\nread=" + std::to_string(body.size()) +
         "\nbody=" + Digest(body) + "\n";
}

// Sends the file at `path` after a header without Content-Length.
void SendFile(VokControlBlock* ecb, const char* path, bool transmit) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Answer(ecb, "cannot open");
    return;
  }
  SendHeader(ecb, "200 OK", "Content-Type: application/octet-stream\r\n\r\n");
  ecb->dwHttpStatusCode = 200;
  VokTransmitFile t{fd, 0, VOK_TRANSMIT_TO_END, VOK_FALSE, 0};
  if (transmit) ecb->ServerSupportFunction(ecb->ConnID, VOK_REQ_TRANSMIT_FILE, &t, nullptr, nullptr);
  if (!t.accepted) {
    char chunk[8192];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
      uint32_t size = static_cast<uint32_t>(n);
      ecb->WriteClient(ecb->ConnID, chunk, &size);
    }
  }
  close(fd);
}

}  // namespace

extern "C" {

VOK_BOOL GetExtensionVersion(VokExtensionVersion* version) {
  if (std::getenv("WIRE_ECHO_THROW_AT_START") != nullptr) {
    throw std::runtime_error("the stand-in extension throws as it starts");
  }
  version->dwExtensionVersion = VOK_EXTENSION_VERSION(2, 0);
  version->lpszExtensionDesc[0] = '\0';
  return VOK_TRUE;
}

uint32_t HttpExtensionProc(VokControlBlock* ecb) {
  int now = ++running;
  for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
  }
  std::string path = ecb->lpszPathInfo;
  uint32_t result = HSE_STATUS_SUCCESS;
  if (path == "/echo") {
    Answer(ecb, Echo(ecb));
  } else if (path == "/var") {
    Answer(ecb, Variable(ecb, ecb->lpszQueryString));
  } else if (path == "/stream") {
    SendHeader(ecb, "200 OK", "Content-Type: text/plain\r\n\r\n");
    for (const char* part : {"one\r\n", "two\r\n", "three\r\n"}) {
      Write(ecb, part);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else if (path == "/flood") {
    SendHeader(ecb, "200 OK", "Content-Type: application/octet-stream\r\n\r\n");
    std::string chunk(8192, 'f');
    for (int i = std::atoi(ecb->lpszQueryString); i > 0; --i) Write(ecb, chunk);
  } else if (path == "/slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ecb->lpszQueryString)));
    Answer(ecb, Echo(ecb));
  } else if (path == "/hold") {
    // /hold?N,MS: an answer of N bytes in one write, held MS ms longer.
    unsigned long n = 0, ms = 0;
    std::sscanf(ecb->lpszQueryString, "%lu,%lu", &n, &ms);
    Answer(ecb, std::string(n, 'h'));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else if (path == "/maxconc") {
    Answer(ecb, std::to_string(most_running.load()));
  } else if (path == "/bare") {
    Write(ecb, "bare");
  } else if (path == "/thread") {
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    Answer(ecb, name);
  } else if (path == "/status") {
    SendHeader(ecb, std::string(ecb->lpszQueryString) + " Beyond",
               "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n");
    Write(ecb, "ok");
    ecb->dwHttpStatusCode = 200;
  } else if (path == "/slowunload") {
    unload_ms = std::atoi(ecb->lpszQueryString);
    Answer(ecb, "ok");
  } else if (path == "/file" || path == "/filew") {
    SendFile(ecb, ecb->lpszQueryString, path == "/file");
  } else if (path == "/unread") {
    Answer(ecb, "unread\n");
  } else if (path == "/nomemory") {
    // Left to the host's refusal; "sent" refuses after a header.
    if (std::string(ecb->lpszQueryString) == "sent") SendHeader(ecb, "200 OK", "Content-Type: text/plain\r\n\r\n");
    if (!ecb->ServerSupportFunction(ecb->ConnID, VOK_REQ_REFUSE_NO_MEMORY, nullptr, nullptr, nullptr)) {
      Write(ecb, "not refused");
    }
    result = HSE_STATUS_ERROR;
  } else {
    result = HSE_STATUS_ERROR;
  }
  --running;
  return result;
}

VOK_BOOL TerminateExtension(uint32_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(unload_ms.load()));
  return VOK_TRUE;
}

}  // extern "C"
