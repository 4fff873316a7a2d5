// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tools page's data: each time the page is opened the box asks its server again for its
// parameters, takes the address of the tools data file (an archive holding one effect pack per
// effect code and the engine configuration template) and the two currency rates, and makes sure
// the local copy beside the program is the file the server names, downloading it otherwise.
#include <string>
#include <string_view>

#include "util/outcome.h"

namespace xybox {

// The local copy: tools_data_dir() + "\" + the file name of the server's address. "" until a
// provisioning got the server's answer; afterwards it keeps its last value when a later one
// fails. Read by the effect switches and the frame-rate limit as the archive to unpack.
std::string tools_data_file();
void set_tools_data_file(std::string path);  // tests and front ends that restore state

// The file-name part of an address: what follows the last "\", "/" or ":" that is followed by
// something other than a separator (the whole address when there is none); "" when that part
// still ends with a separator or is "." or "..", since it names no file.
std::string address_file_name(std::string_view address);

// The name the tools data file is saved under: the file-name part of the server's address when
// it is a plain file name ending in ".dat" (any letter case) and the address holds no control
// character; "" otherwise, which the page treats as naming no tools file at all.
std::string tools_data_name(std::string_view address);

// Asks the box server for its parameters and takes from them the two currency rates (into
// BoxConfig) and the tools data file's address, which also sets tools_data_file. Failed
// (Network, carrying the page's "工具类文件获取失…" message, not shown), with nothing changed, when
// the answer could not be read (no answer, not JSON). tools_data_file becomes tools_data_dir() +
// "\" + tools_data_name(address).
Result<std::string> fetch_tools_parameters();

// Runs when the tools page has been selected: the clearing buttons' enabled state, the server's
// parameters (rates into BoxConfig, tools_data_file), the local copy kept, replaced or
// downloaded (the download runs on in the background, install-after off), then the frame-rate
// display and the effect check boxes. Tells the user when the parameters could not be had.
// Done when a tools data file is there afterwards; otherwise why not (the parameters, the
// server's file name, the download's outcome).
Outcome provision_tools_page();

}  // namespace xybox
