// SPDX-License-Identifier: GPL-3.0-or-later
// Cancel latency: from the stop request to the end of a paced write job. The
// job finishes the exchange under way, then sends the closing "w" and the
// reset, so two "d255d" exchanges' worth of wire time is the bound.
#include <wx/init.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "BenchSupport.h"
#include "ZelmProgrammer.h"

namespace {

constexpr std::size_t kImageSize = 8192;
constexpr uint32_t kImageSeed = 0xCA2CE1;
constexpr uint32_t kTimingSeed = 0x5709;
constexpr int kSamples = 12;

const char* const kName = "cancel latency, paced write: worst (median)";

}  // namespace

int main(int argc, char** argv) {
  wxInitializer initializer;
  if (!initializer.IsOk()) return 2;
  ScopedWorkDir work;
  if (!work.ok()) return 2;

  const std::string imagePath = work.file("image.bin");
  writeBytes(imagePath, randomBytes(kImageSize, kImageSeed));

  SimProgram sim;
  std::string error;
  if (!sim.startProgram(bench::simProgram(argc, argv), {"--chip", "89S52", "--paced"}, {},
                        &error)) {
    std::printf("%s\n", error.c_str());
    bench::printResult(kName, "not run", "<= 2 exchanges", false);
    return 0;
  }

  ZelmProgrammer engine;
  // The window's engine: its stop button reaches the job's engine through the
  // stop token the window's two engines share.
  ZelmProgrammer stopper;
  engine.setStopToken(stopper.stopToken());
  bench::CountingView view;
  engine.setComDevice(wxString::FromUTF8(sim.portName()));
  if (engine.setupComm() < 0) {
    bench::printResult(kName, "port did not open", "<= 2 exchanges", false);
    return 0;
  }
  engine.setRepportWindow(&view);

  // The size of one "d255d" exchange with its reply, as this adapter answers it.
  engine.prog_enable(0);
  engine.sendSerialCommand("w", true);
  engine.resetWireCounters();
  const bool exchanged = static_cast<bool>(engine.writeflash(255, 0));
  const unsigned long long exchangeBytes = engine.wireBytesSent() + engine.wireBytesReceived();
  // What a cancelled write still sends after its last byte: the closing "w" and the reset.
  engine.resetWireCounters();
  engine.sendSerialCommand("w", true);
  engine.resetPort();
  const unsigned long long closingBytes = engine.wireBytesSent() + engine.wireBytesReceived();
  const double bound = 2 * bench::wireSeconds(exchangeBytes);
  std::printf(
      "on the wire after a stop, at most: the exchange under way (%llu bytes) and the"
      " closing \"w\" and \"r\" (%llu bytes): %.2f ms\n",
      exchangeBytes, closingBytes, bench::wireSeconds(exchangeBytes + closingBytes) * 1000);
  const std::string target =
      bench::format("<= %.2f ms (2 x %llu bytes)", bound * 1000, exchangeBytes);
  if (!exchanged) {
    bench::printResult(kName, "the d255d exchange failed", target, false);
    return 0;
  }

  // Stop at a random byte of the run and a random moment within its exchange.
  std::mt19937 random(kTimingSeed);
  std::vector<double> latencies;
  bool allCanceled = true;
  for (int i = 0; i < kSamples; ++i) {
    view.reset();
    const int stopAtByte = 10 * static_cast<int>(1 + random() % 30);
    const auto phase = std::chrono::microseconds(random() % 8000);

    wxString result;
    double endedAt = 0;
    std::thread job([&] {
      result = engine.programFile(wxString::FromUTF8(imagePath), &view);
      endedAt = bench::wallSeconds();
    });
    const double giveUp = bench::wallSeconds() + 60;
    while (view.highest.load() < stopAtByte && bench::wallSeconds() < giveUp)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(phase);
    const double stoppedAt = bench::wallSeconds();
    stopper.setJobEnable(false);
    job.join();

    const double latency = endedAt - stoppedAt;
    latencies.push_back(latency);
    const bool canceled = result == "Canceled";
    allCanceled = allCanceled && canceled;
    std::printf("sample %2d: stop near byte %3d + %4ld us: %.2f ms, job returned \"%s\"\n", i + 1,
                stopAtByte, static_cast<long>(phase.count()), latency * 1000,
                static_cast<const char*>(result.utf8_str()));
  }
  engine.closePort();
  sim.stop();

  const double worst = bench::maximum(latencies);
  const std::string note = allCanceled ? "" : " (a job did not end \"Canceled\")";
  bench::printResult(kName,
                     bench::format("%.2f ms (%.2f ms), %d samples%s", worst * 1000,
                                   bench::median(latencies) * 1000, kSamples, note.c_str()),
                     target, allCanceled && worst <= bound);
  return 0;
}
