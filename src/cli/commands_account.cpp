// SPDX-License-Identifier: GPL-3.0-or-later
// Member commands: who is logged in, captcha, login, logout, registration and profile change.
// Every run asks the box server for its parameters first, as the site address comes from there.
#include <fstream>
#include <iostream>

#include "account/cookie_file.h"
#include "account/login.h"
#include "account/member_session.h"
#include "account/profile.h"
#include "account/registration.h"
#include "app/box_startup.h"
#include "cli/commands.h"
#include "net/box_config.h"

namespace xybox::cli {
namespace {

// program_dir is a program path, so the name is joined with a backslash. For example, "C:\box"
// gives "C:\box\member_cookies.txt".
std::string cookie_file(const Context& ctx) {
    return ctx.program_dir + "\\member_cookies.txt";
}

// Prints the member session as the box last stored it, one key=value line per field. It does not
// ask the site itself.
void print_member() {
    account::MemberSession s = account::member_session();
    std::cout << "status=" << s.status << "\n"
              << "user_name=" << s.user_name << "\n"
              << "user_flag=" << s.user_flag << "\n"
              << "email=" << s.email << "\n";
}

int whoami(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    // Every member command first loads the server's parameters, with no follow-up step, because
    // the site address comes from them. A failure ends the command with the refused status.
    if (!fetch_box_config({}))
        return kRefused;
    // The state is printed even when the refresh fails, and the exit status then reports that
    // failure.
    const Outcome outcome = account::refresh_member_state();
    print_member();
    return exit_status(outcome);
}

int captcha(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1)
        return kUsage;
    if (!fetch_box_config({}))
        return kRefused;
    // An empty reply counts as refused, and no file is written.
    Bytes image = account::fetch_captcha();
    if (image.empty()) {
        std::cerr << "xybox-cli: the site sent no captcha\n";
        return kRefused;
    }
    // trunc replaces any existing file. If the file cannot be opened, the write does nothing and
    // the check below catches it.
    std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    // Closing before the check makes a failed final flush set the stream's failbit, so it is
    // reported too.
    out.close();
    if (!out) {
        std::cerr << "xybox-cli: cannot write " << args[0] << "\n";
        return kRefused;
    }
    return kDone;
}

int login(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 3)
        return kUsage;
    if (!fetch_box_config({}))
        return kRefused;
    // The arguments go in the order of the usage line: account, password, code. On failure nothing
    // goes to standard output; only the exit status tells why.
    if (const Outcome outcome = account::outcome_of(account::login(args[0], args[1], args[2]));
        !outcome.ok())
        return exit_status(outcome);
    print_member();
    return kDone;
}

int logout(Context& ctx, const std::vector<std::string>& args) {
    if (!args.empty())
        return kUsage;
    if (!fetch_box_config({}))
        return kRefused;
    // The result of the logout is not checked, and the command is always done. The printed state
    // shows where the member stands.
    account::logout();
    print_member();
    return kDone;
}

// Hints are printed only for the user to read: registration runs whatever they say, and the site's
// verdict decides the exit status.
void print_hint(const account::Hint& hint) {
    std::cout << "hint: " << hint.text << "\n";
}

int register_member(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 5)
        return kUsage;
    const std::string &name = args[0], &password = args[1], &confirmation = args[2],
                      &email = args[3], &code = args[4];
    if (!fetch_box_config({}))
        return kRefused;
    // The checks the window runs as the user leaves each box, in the order of the boxes.
    print_hint(account::account_hint(name));
    if (auto hint = account::password_hint(password))
        print_hint(*hint);
    account::ConfirmHints confirm = account::confirm_hints(password, confirmation);
    // The password hint is printed only when it carries text; the confirmation hint is always
    // printed.
    if (confirm.password && !confirm.password->text.empty())
        print_hint(*confirm.password);
    print_hint(confirm.confirm);
    print_hint(account::email_hint(email));
    const Outcome outcome =
        account::outcome_of(account::register_member(name, password, confirmation, email, code));
    if (!outcome.ok())
        return exit_status(outcome);
    print_member();
    return kDone;
}

int profile(Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 4)
        return kUsage;
    if (!fetch_box_config({}))
        return kRefused;
    const Outcome outcome =
        account::outcome_of(account::change_profile(args[0], args[1], args[2], args[3]));
    if (!outcome.ok()) {
        // The site's other refusals carry no message of the box; say at least that it failed.
        if (outcome.kind == OutcomeKind::Failed)
            std::cerr << "xybox-cli: the site did not confirm the change\n";
        return exit_status(outcome);
    }
    (void)account::refresh_member_state();  // printed below
    print_member();
    return kDone;
}

}  // namespace

// Each usage string names the arguments in the order the command reads them from args.
void add_account_commands(std::vector<Command>& table) {
    table.push_back(
        {"whoami", "", "ask the site who is logged in and print the member state", whoami});
    table.push_back({"captcha", "FILE", "fetch a new captcha image into FILE", captcha});
    table.push_back({"login", "ACCOUNT PASSWORD CODE", "log in to the member area", login});
    table.push_back({"logout", "", "log out of the member area", logout});
    table.push_back({"register", "ACCOUNT PASSWORD CONFIRMATION EMAIL CODE",
                     "check the fields, then register a member account", register_member});
    table.push_back(
        {"profile", "OLD NEW EMAIL CODE", "change the password and e-mail address", profile});
}

// The cookies are kept beside the program in its own folder, so each program folder keeps its own
// login.
void load_cookie_file(const Context& ctx) {
    account::load_member_cookies(cookie_file(ctx));
}

void save_cookie_file(const Context& ctx) {
    account::save_member_cookies(cookie_file(ctx));
}

}  // namespace xybox::cli
