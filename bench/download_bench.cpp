// Installer download speed and memory: a 1 GiB image from a loopback server
// through verifyManifest and downloadInstaller (network -> file and SHA-256
// in one pass), beside `curl -s URL | tee FILE | sha256sum` on the same file
// from the same server in the same run.
//   download_bench [--size-mib N] [--runs N] [--dir DIR] [--peer 0|1]
// Prints figures; fails only when a download does not verify.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "proc_status.h"
#include "support/codec.h"
#include "support/files.h"
#include "updater/core_updater.h"
#include "updater/manifest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resets VmHWM to the current resident size, so the peak measures only
// what follows.
void resetPeak() {
  // VmHWM then starts again from the resident size at this moment, so a later read of it, minus a
  // resident size read just after, is the growth from the work in between.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Pseudo-random bytes written to path; returns their SHA-256 in hex.
std::string makeImage(const std::string& path, uint64_t bytes) {
  // O_TRUNC makes an image left at the same path by an earlier run start again from nothing
  // instead of keeping its old bytes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open image");
    std::exit(1);
  }
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  // A fixed seed and xorshift steps of 13, 7 and 17 make the same size always give the same bytes,
  // and so the same checksum.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < bytes;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last chunk may be short. For 1.5 MiB the first pass takes min(131072 * 8, 1572864) =
    // 1048576 bytes and the second takes 524288, so the hash covers exactly the bytes written.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() * 8, bytes - done));
    EVP_DigestUpdate(sha, buf.data(), n);
    if (!kestrivale::writeAll(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), n))) {
      std::perror("write image");
      std::exit(1);
    }
    done += n;
  }
  ::close(fd);
  // SHA-256 yields 32 bytes, which encodeHex turns into 64 lower-case hex digits; the pipeline
  // check later compares these with the start of sha256sum's output.
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(sha, md, &len);
  EVP_MD_CTX_free(sha);
  return kestrivale::encodeHex(std::string(reinterpret_cast<char*>(md), len));
}

// A minimal HTTP/1.1 server in a child process: every request gets the
// file with sendfile, so the server is never the bottleneck.
pid_t startServer(const std::string& file, int& port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 lets the kernel choose a free loopback port, and getsockname reads it back
  // before the fork, so the parent knows it too.
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  port = ntohs(addr.sin_port);
  pid_t pid = ::fork();
  // The parent closes its copy of the listening socket, so only the child accepts connections.
  if (pid != 0) {
    ::close(lfd);
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string head;
    char buf[4096];
    // The head is read until the blank line that ends it, 64 KiB, or the end of input. It is never
    // parsed, because every request gets the same file.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // The file is reopened for each connection, so each answer starts at offset zero with the size
    // the file has now.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(st.st_size) +
        "\r\nConnection: close\r\n\r\n";
    if (kestrivale::writeAll(c, answer)) {
      off_t off = 0;
      // sendfile may send less than asked, and off advances by what it sent. A call that returns
      // zero or fails ends the answer before Content-Length is reached.
      while (off < st.st_size)
        if (::sendfile(c, fd, &off, static_cast<size_t>(st.st_size - off)) <= 0) break;
    }
    ::close(fd);
    ::shutdown(c, SHUT_WR);
    // After the half-close, the server drains until the client closes. Closing a socket that still
    // has unread input can reset the connection before the client has read everything.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }
}

// The message is signed with the private key from the fixtures in one EVP_DigestSign call with no
// digest named; sigLen comes back as the length actually written into the 64-byte buffer.
std::string signWithDevKey(const std::string& message) {
  const std::string pemPath = std::string(KV_FIXTURES_DIR) + "/keys/dev_update_key.pem";
  std::FILE* f = std::fopen(pemPath.c_str(), "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!key) {
    std::fprintf(stderr, "cannot read %s\n", pemPath.c_str());
    std::exit(1);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return std::string(reinterpret_cast<char*>(sig), sigLen);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// For an even count this returns the upper middle value, with no averaging: {1, 2, 3, 4} gives 3.
// The vector is taken by value, so the caller's order is left alone.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMiB = 1024;
  int runs = 3;
  bool withPeer = true;
  // /dev/shm is used when it is writable, so the image and the downloads stay in memory and the
  // disk does not weigh on the figures.
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // Options come as name-value pairs. An unknown name is skipped along with its value, and a last
  // name with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--peer") withPeer = std::atoi(argv[i + 1]) != 0;
  }
  // 1024 << 20 = 1073741824 bytes, the default 1 GiB.
  const uint64_t bytes = sizeMiB << 20;

  std::string work = base + "/kv-download-bench-XXXXXX";
  // mkdtemp writes the unique name over the XXXXXX in work's own buffer.
  if (!::mkdtemp(work.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string source = work + "/served.dmg";
  std::printf("work folder %s, image %llu MiB, %d runs\n", work.c_str(), static_cast<unsigned long long>(sizeMiB),
              runs);
  const std::string checksum = makeImage(source, bytes);

  int port = 0;
  // port is set from the kernel's choice, and the URL in the manifest is built from it.
  pid_t server = startServer(source, port);
  // Before any thread of ours (libcurl's resolver included) starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::setenv("KESTRIVALE_TRAY_DATA_DIR", (work + "/data").c_str(), 1);

  // The signature is filled in next, from signedMessage of this manifest.
  kestrivale::updateManifest m{"99.0.0", "http://127.0.0.1:" + std::to_string(port) + "/served.dmg", checksum, ""};
  m.Signature = kestrivale::encodeBase64(signWithDevKey(kestrivale::signedMessage(m)));

  std::vector<double> ours, peer;
  long worstGrowthKiB = 0;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    // Ours: verify the manifest, then download and check.
    resetPeak();
    // The resident size is read after the reset, so VmHWM minus it is the growth from verifying
    // and downloading alone.
    const long rssBefore = statusKiB("VmRSS:");
    auto t0 = Clock::now();
    auto verified = kestrivale::verifyManifest(m);
    // A refused manifest skips the download. passOn turns its error into the same Result type, so
    // the failure report below covers both cases.
    auto path = verified ? kestrivale::downloadInstaller(t0 + kestrivale::kUpdateCheckDeadline, m)
                         : kestrivale::Result<std::string>(kestrivale::passOn(verified));
    double took = seconds(Clock::now() - t0);
    const long peak = statusKiB("VmHWM:");
    if (!path) {
      std::fprintf(stderr, "download failed: %s\n", path.error().text.c_str());
      ok = false;
      break;
    }
    ::unlink(path->c_str());
    ours.push_back(took);
    worstGrowthKiB = std::max(worstGrowthKiB, peak - rssBefore);
    std::printf("run %d: downloadInstaller %.3f s (%.0f MiB/s), peak RSS growth %ld KiB (RSS %ld -> VmHWM %ld KiB)\n",
                r + 1, took, static_cast<double>(sizeMiB) / took, peak - rssBefore, rssBefore, peak);

    if (!withPeer) continue;
    // The shell pipeline on the same file from the same server.
    const std::string teeFile = work + "/tee.dmg";
    // sha256sum prints the digest first on its line, so the check below needs only a prefix match.
    const std::string cmd = "curl -s " + m.URL + " | tee " + teeFile + " | sha256sum";
    t0 = Clock::now();
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char out[256] = {};
    // Only the first line of output is read. A failed popen or empty output leaves an empty
    // string, which then fails the checksum test.
    if (!p || !std::fgets(out, sizeof out, p)) out[0] = 0;
    int rc = p ? ::pclose(p) : -1;
    took = seconds(Clock::now() - t0);
    ::unlink(teeFile.c_str());
    // rfind(checksum, 0) tests whether out starts with checksum.
    if (rc != 0 || std::string(out).rfind(checksum, 0) != 0) {
      std::fprintf(stderr, "pipeline failed (status %d): %s\n", rc, out);
      ok = false;
      break;
    }
    peer.push_back(took);
    std::printf("run %d: curl | tee | sha256sum %.3f s (%.0f MiB/s)\n", r + 1, took,
                static_cast<double>(sizeMiB) / took);
  }

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  // The work folder is removed even after a failed run, before the exit status is chosen.
  std::string rm = "rm -rf " + work;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", work.c_str());
  // Zero runs also returns 1, as there is no median to give.
  if (!ok || ours.empty()) return 1;

  const double a = median(ours);
  if (peer.empty()) {
    std::printf("\nmedian: downloadInstaller %.0f MiB/s\n", static_cast<double>(sizeMiB) / a);
  } else {
    // The ratio is pipeline time over our time, so a value above 1 means downloadInstaller was
    // faster: 2.0 s against 1.0 s prints 2.00.
    const double b = median(peer);
    std::printf("\nmedian: downloadInstaller %.0f MiB/s, curl | tee | sha256sum %.0f MiB/s, ratio %.2f\n",
                static_cast<double>(sizeMiB) / a, static_cast<double>(sizeMiB) / b, b / a);
  }
  // The growth is held in KiB: 3072 KiB prints as 3.0 MiB.
  std::printf("largest peak resident growth during a download: %.1f MiB\n", static_cast<double>(worstGrowthKiB) / 1024);
  return 0;
}
