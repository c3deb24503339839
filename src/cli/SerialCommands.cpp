// SPDX-License-Identifier: GPL-3.0-or-later
// Numbers in doubt: listed after `zelmprog records`, settled by
// `zelmprog serials release N` and `zelmprog serials void N`.
#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "ExitCode.h"
#include "Production.h"
#include "RecordsJournal.h"
#include "RecordsStore.h"

namespace {

std::string timeText(std::int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string stateText(const SerialInDoubt& n) {
  if (n.state == "doubt") return "in doubt";
  return n.holderAlive ? "being written" : "in doubt (its run is gone)";
}

}  // namespace

int showSerialsInDoubt(const Invocation& inv, RecordsStore& store) {
  std::vector<SerialInDoubt> numbers;
  const std::string* product = inv.product.empty() ? nullptr : &inv.product;
  const StoreResult listed = store.serialsInDoubt(product, numbers);
  if (!listed) {
    std::fprintf(stderr, "zelmprog: error: %s\n", listed.error.c_str());
    return kExitFile;
  }
  if (numbers.empty()) return kExitOk;
  std::string text;
  if (inv.json) {
    for (const SerialInDoubt& n : numbers)
      text += nlohmann::json(
                  {{"v", 1},
                   {"event", "serial_in_doubt"},
                   {"product", n.product},
                   {"series", n.series},
                   {"number", n.value},
                   {"state", n.state == "doubt" || !n.holderAlive ? "in doubt" : "being written"},
                   {"host", n.host},
                   {"port", n.port},
                   {"taken", timeText(n.takenMs)},
                   {"note", n.note}})
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
              "\n";
    std::fputs(text.c_str(), stdout);
    return kExitOk;
  }
  // The table and the CSV stay as they are: the numbers go to the person.
  text =
      "\nSerial numbers in doubt: a board may hold each; check it, then run\n"
      "'zelmprog serials release N' (on no board) or 'zelmprog serials void N' (keep it off)\n";
  for (const SerialInDoubt& n : numbers) {
    text += "  " + n.value + "  " + stateText(n) + ", series '" + n.series + "'" +
            (n.product.empty() ? "" : ", product '" + n.product + "'") +
            (n.port.empty() ? "" : ", " + n.port) + (n.host.empty() ? "" : " on " + n.host) +
            ", taken " + timeText(n.takenMs) + (n.note.empty() ? "" : ": " + n.note) + "\n";
  }
  std::fputs(text.c_str(), inv.query.csv ? stderr : stdout);
  return kExitOk;
}

int runSerials(const Invocation& inv) {
  std::uint64_t value = 0;
  if (!parseSerialValue(inv.settleNumber, value)) {
    std::fprintf(stderr,
                 "zelmprog: serials %s: '%s' is not a number\nRun 'zelmprog --help' for usage.\n",
                 inv.settle.c_str(), inv.settleNumber.c_str());
    return kExitUsage;
  }
  const std::string location = recordsLocation(inv);
  OpenedStore opened = location.empty() ? openDefaultRecordsStore() : openRecordsStore(location);
  if (!opened) {
    std::fprintf(stderr, "zelmprog: error: %s\n", opened.error.c_str());
    return kExitFile;
  }
  // A record held locally may be the word on this very number.
  RecordsJournal(location.empty() ? defaultRecordsPath() : location).replay(*opened.store);
  std::string done;
  const StoreResult settled = opened.store->settleSerial(
      inv.product, std::to_string(value),
      inv.settle == "void" ? SerialSettle::Void : SerialSettle::Release, done);
  if (!settled) {
    std::fprintf(stderr, "zelmprog: error: %s\n", settled.error.c_str());
    return kExitFile;
  }
  if (inv.verbosity != Verbosity::Quiet) std::printf("%s\n", done.c_str());
  return kExitOk;
}
