// `sw40913-cli db serve`: the line's live web page. One I/O thread holds
// every connection; the pages' queries run on a small pool of their own
// connections as the viewers' role, read only and with a time limit; one
// LISTEN connection feeds the live events of every open Line page.
//
// This room (line/web/, Linux only) holds the web page: the server's I/O
// here, the request handler as a pure function of the request
// (handler.h), the request's texts (request_text.h), the pages' routing
// (pages.h), what they ask (queries.h) and what they write (html.h,
// svg.h, csv.h, and api.h for the /api/ pages' JSON). It uses the
// line's database (line/), the commands' output, and Boost.Beast.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace line::web {

struct ServeOptions {
  std::string conninfo;
  // ADDRESS:PORT; a port of 0 takes a free one (the ready line names it).
  std::string listen = "127.0.0.1:8040";
  // The bearer token, needed to listen anywhere but on the loopback.
  std::filesystem::path tokenFile;
  // Names the browser may call the server by (the Host header), beside
  // the listening address and, on the loopback, localhost.
  std::vector<std::string> hosts;
};

// Serves until Ctrl-C or SIGTERM.
commands::CommandResult DbServe(const ServeOptions& options);

}  // namespace line::web
