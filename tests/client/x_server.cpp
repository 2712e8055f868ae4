// SPDX-License-Identifier: MIT
#include "x_server.hpp"

#include "process.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace test {

namespace {

// Runs a private Xvfb process and changes its input devices and keymaps from outside. The
// constructor starts the server and polls its output file for the display number. The other
// operations reach the server through that display name: add_master over a short-lived xcb
// connection, setxkbmap through a child process. The destructor stops the server, then deletes the
// scratch directory that holds its output.
constexpr const char* xvfb_path = "/usr/bin/Xvfb";
constexpr const char* setxkbmap_path = "/usr/bin/setxkbmap";

struct disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using connection_handle = std::unique_ptr<xcb_connection_t, disconnect>;

connection_handle connect(const std::string& display)
{
    // The handle takes ownership before the check, so that the throw below still frees the
    // connection object.
    connection_handle c(xcb_connect(display.c_str(), nullptr));
    if (xcb_connection_has_error(c.get()))
        throw std::runtime_error("cannot connect to the X server " + display);
    return c;
}

// Blocks until the child ends; -1 marks one ended by a signal, which no exit code (0 to 255) can
// be confused with.
int wait_exit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool x_server::available()
{
    return access(xvfb_path, X_OK) == 0 && access(setxkbmap_path, X_OK) == 0;
}

x_server::x_server() : scratch_(make_scratch_directory("lumotrace-x"))
{
    // Xvfb picks a free display and writes its number to standard output;
    // -noreset keeps the keymaps set while no client is connected.
    const std::string out = scratch_ + "/display";
    pid_ = spawn({xvfb_path, "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x200x24"}, {}, -1, out,
                 scratch_ + "/log");
    // 6000 tries, 10 ms apart: about a minute at the least before giving up.
    for (int tries = 0; tries < 6000 && display_.empty(); ++tries) {
        std::ifstream file(out);
        std::string number;
        // getline reports end of file when it stops without a newline, so a half-written number,
        // such as the "1" of "12", is read again later rather than taken.
        if (std::getline(file, number) && !file.eof())
            display_ = ":" + number;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (display_.empty())
        throw std::runtime_error("Xvfb gave no display; its log is in " + scratch_);
}

x_server::~x_server()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // The server must be gone before its directory is removed, or it could still write there.
        wait_exit(pid_);
    }
    std::filesystem::remove_all(scratch_);
}

int x_server::add_master(const std::string& name) const
{
    connection_handle c = connect(display_);
    // An XI2 client announces its version before its other XI2 requests; the reply's content is
    // not used.
    std::free(xcb_input_xi_query_version_reply(c.get(), xcb_input_xi_query_version(c.get(), 2, 2), nullptr));
    // An AddMaster change: type, length in words, name length, send_core,
    // enable, then the name padded to a word.
    std::vector<std::uint8_t> change(8 + (name.size() + 3) / 4 * 4);
    // For the name "probe", 5 bytes are padded to 8, so the change is 16 bytes long and its length
    // field is 4 words.
    const std::uint16_t header[3] = {XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER,
                                     static_cast<std::uint16_t>(change.size() / 4),
                                     static_cast<std::uint16_t>(name.size())};
    std::memcpy(change.data(), header, sizeof header);
    change[6] = 1; // send core events
    change[7] = 1; // enable
    std::memcpy(change.data() + 8, name.data(), name.size());
    xcb_void_cookie_t cookie = xcb_input_xi_change_hierarchy_checked(
        c.get(), 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change.data()));
    if (xcb_generic_error_t* error = xcb_request_check(c.get(), cookie)) {
        std::free(error);
        throw std::runtime_error("XIAddMaster failed");
    }
    // The request has no reply that could carry the new id, so the keyboard is found by its name.
    // If several devices share the name, the last one listed wins.
    const std::string keyboard = name + " keyboard";
    auto* devices =
        xcb_input_xi_query_device_reply(c.get(), xcb_input_xi_query_device(c.get(), XCB_INPUT_DEVICE_ALL), nullptr);
    int id = -1;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it))
        if (std::string(xcb_input_xi_device_info_name(it.data),
                        static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data))) == keyboard)
            id = it.data->deviceid;
    std::free(devices);
    if (id < 0)
        throw std::runtime_error("no device " + keyboard + " after XIAddMaster");
    return id;
}

bool x_server::setxkbmap(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {setxkbmap_path, "-display", display_};
    argv.insert(argv.end(), args.begin(), args.end());
    return wait_exit(spawn(argv, {}, -1, scratch_ + "/setxkbmap.out", scratch_ + "/setxkbmap.err")) == 0;
}

} // namespace test
