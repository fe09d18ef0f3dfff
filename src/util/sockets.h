// The few socket calls of the live server that Linux and Windows spell differently: a socket's
// type, closing, non-blocking mode, waiting on several at once, sending without a SIGPIPE,
// reading and writing without waiting, and the machine's interface addresses. Everything else
// (bind, listen, getpeername, inet_ntop) is the same BSD call on both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#if defined(_WIN32)
// windows.h (which winsock2.h includes) defines min and max as macros otherwise.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace sockets {

#if defined(_WIN32)
using Socket = SOCKET;
using Size = int;
inline constexpr Socket none = INVALID_SOCKET;
#else
using Socket = int;
using Size = std::size_t;
inline constexpr Socket none = -1;
#endif

inline void closeSocket(Socket s) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
}

inline bool setNonBlocking(Socket s) {
#if defined(_WIN32)
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
#else
    return ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) == 0;
#endif
}

// poll(2); WSAPoll on Windows.
inline int waitFor(pollfd* sockets, std::size_t count, int ms) {
#if defined(_WIN32)
    return ::WSAPoll(sockets, static_cast<ULONG>(count), ms);
#else
    return ::poll(sockets, count, ms);
#endif
}

// Whether the last call failed only for now: interrupted, or it would have waited.
inline bool failedForNow() {
#if defined(_WIN32)
    const int e = ::WSAGetLastError();
    return e == WSAEINTR || e == WSAEWOULDBLOCK;
#else
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

// The next connection, not inherited by child processes; none when there is none waiting. On
// Windows it keeps the listening socket's non-blocking mode: the server waits for each socket
// with waitFor before it reads or writes, so it reads and writes alike either way.
inline Socket acceptNext(Socket listening) {
#if defined(_WIN32)
    return ::accept(listening, nullptr, nullptr);
#else
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// A write to a peer that has gone fails instead of ending the process (Linux's SIGPIPE;
// Windows has none).
inline long sendSome(Socket s, const char* data, std::size_t size) {
#if defined(_WIN32)
    return ::send(s, data, static_cast<Size>(size), 0);
#else
    return ::send(s, data, size, MSG_NOSIGNAL);
#endif
}

// A read or write that never waits.
inline long receiveNow(Socket s, char* data, std::size_t size) {
#if defined(_WIN32)
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return ::recv(s, data, static_cast<Size>(size), 0);
#else
    return ::recv(s, data, size, MSG_DONTWAIT);
#endif
}
inline long sendNow(Socket s, const char* data, std::size_t size) {
#if defined(_WIN32)
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return ::send(s, data, static_cast<Size>(size), 0);
#else
    return ::send(s, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
}

inline long receiveSome(Socket s, char* data, std::size_t size) {
    return ::recv(s, data, static_cast<Size>(size), 0);
}

inline void shutdownBoth(Socket s) {
#if defined(_WIN32)
    ::shutdown(s, SD_BOTH);
#else
    ::shutdown(s, SHUT_RDWR);
#endif
}

// A restart finds its port free at once, and a second server on the same port is refused, not
// handed half of the connections: SO_REUSEADDR on Linux; on Windows, where SO_REUSEADDR would
// let a second server take the port, SO_EXCLUSIVEADDRUSE.
inline void reuseAddressAlone(Socket s) {
    int yes = 1;
#if defined(_WIN32)
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
#else
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

// Calls `each(const sockaddr&)` for every address of the machine's interfaces.
template <class Each> void forEachInterfaceAddress(Each each) {
#if defined(_WIN32)
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 3 && status == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.resize(size);
        status = ::GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status != NO_ERROR) {
        return;
    }
    for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr;
             u = u->Next) {
            if (u->Address.lpSockaddr != nullptr) {
                each(*u->Address.lpSockaddr);
            }
        }
    }
#else
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return;
    }
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr != nullptr) {
            each(*i->ifa_addr);
        }
    }
    ::freeifaddrs(list);
#endif
}

// Wakes a thread that waits in waitFor: its socket becomes readable once wake() is called.
// A pipe on Linux; Windows waits on sockets only, and there it is a UDP socket on loopback
// that a second one sends a byte to.
class Wakeup {
public:
    Wakeup() {
#if defined(_WIN32)
        read_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        write_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof a;
        if (read_ == none || write_ == none ||
            ::bind(read_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
            ::getsockname(read_, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
            ::connect(write_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
            !setNonBlocking(read_) || !setNonBlocking(write_)) {
            closeBoth();
        }
#else
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_ = fds[0];
            write_ = fds[1];
        }
#endif
    }
    ~Wakeup() {
        closeBoth();
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // none when it could not be made: a waiter must then wake by itself now and then.
    Socket readable() const {
        return read_;
    }
    void wake() const {
        if (write_ != none) {
            const char byte = 1;
#if defined(_WIN32)
            (void)::send(write_, &byte, 1, 0);
#else
            (void)::write(write_, &byte, 1);
#endif
        }
    }

private:
    void closeBoth() {
        for (Socket* s : {&read_, &write_}) {
            if (*s != none) {
                closeSocket(*s);
                *s = none;
            }
        }
    }
    Socket read_ = none;
    Socket write_ = none;
};

} // namespace sockets
