// Example client of lumotrace_server: types a text on a US keyboard layout.
//
//     type_text [--delay MS] SOCKET TEXT
//
// It connects to the server's socket, which gives the connection a virtual
// keyboard of its own, waits MS milliseconds (default 500) so that the
// desktop can pick up the brand-new device, and then sends one key message
// per character, for example {"keycodes":[42,35]} (left Shift, H) for "H".
// After each message it waits for the server's echo, which says the keys
// have been pressed and released. Closing the connection removes the
// keyboard.
//
// Build it with the project, or alone: g++ -std=c++17 -o type_text type_text.cpp
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Linux key codes (linux/input-event-codes.h).
constexpr int key_left_shift = 42;

// A run of neighbouring keys on a US layout: the key codes from first_code
// on, with the character each key types alone and with Shift.
struct key_row {
    int first_code;
    const char* plain;
    const char* shifted;
};

const key_row us_rows[] = {
    {2, "1234567890-=", "!@#$%^&*()_+"},
    {16, "qwertyuiop[]", "QWERTYUIOP{}"},
    {30, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {43, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
    {15, "\t", ""},
    {28, "\n", ""},
    {57, " ", ""},
};

// The key codes that type one character: the key, after Shift if needed.
std::optional<std::vector<int>> us_key_codes(char c)
{
    for (const auto& row : us_rows) {
        if (const char* p = std::strchr(row.plain, c); p && c)
            return std::vector<int>{row.first_code + static_cast<int>(p - row.plain)};
        if (const char* p = std::strchr(row.shifted, c); p && c)
            return std::vector<int>{key_left_shift, row.first_code + static_cast<int>(p - row.shifted)};
    }
    return std::nullopt;
}

// The server presses the codes in order, then releases them in the same
// order, so Shift is held while the key goes down.
std::string key_message(const std::vector<int>& codes)
{
    std::string message = "{\"keycodes\":[";
    for (std::size_t i = 0; i < codes.size(); ++i)
        message += (i ? "," : "") + std::to_string(codes[i]);
    return message + "]}";
}

[[noreturn]] void throw_errno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// A connection to the server; its keyboard lives as long as this object.
class connection {
public:
    explicit connection(const std::string& socket_path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socket_path.size() >= sizeof address.sun_path)
            throw std::invalid_argument("socket path too long");
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());

        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw_errno("socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            throw_errno(("connect " + socket_path).c_str());
        }
    }
    ~connection() { ::close(fd); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Sends one key message and waits for its echo.
    void send_keys(const std::string& message)
    {
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0)
            throw_errno("send");
        // A key message is far shorter than the server's 16384-byte buffer;
        // one byte more shows an echo that is too long.
        std::vector<char> echo(message.size() + 1);
        ssize_t n = ::recv(fd, echo.data(), echo.size(), 0);
        if (n < 0)
            throw_errno("recv");
        if (n == 0)
            throw std::runtime_error("the server closed the connection");
        if (std::string(echo.data(), static_cast<std::size_t>(n)) != message)
            throw std::runtime_error("the echo differs from the key message");
    }

private:
    int fd = -1;
};

int run(int argc, char* argv[])
{
    std::vector<std::string> args(argv + 1, argv + argc);
    long delay_ms = 500;
    bool good_delay = true;
    if (args.size() == 4 && args[0] == "--delay") {
        char* end = nullptr;
        delay_ms = std::strtol(args[1].c_str(), &end, 10);
        good_delay = !args[1].empty() && *end == '\0' && delay_ms >= 0;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2 || !good_delay) {
        std::cerr << "Usage: type_text [--delay MS] SOCKET TEXT\n";
        return 2;
    }
    const std::string& socket_path = args[0];
    const std::string& text = args[1];

    // Every character is checked before anything is typed.
    std::vector<std::string> messages;
    for (char c : text) {
        auto codes = us_key_codes(c);
        if (!codes)
            throw std::runtime_error("no key on a US layout types the byte " +
                                     std::to_string(static_cast<unsigned char>(c)));
        messages.push_back(key_message(*codes));
    }

    connection server(socket_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    for (const auto& message : messages)
        server.send_keys(message);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "type_text: " << e.what() << "\n";
        return 1;
    }
}
