/*
 * Turns the kernel's notices about network links and addresses into changed() signals. The
 * constructor subscribes a routing socket and has a notifier call readEvents when it becomes
 * readable; that empties the socket, counts the messages that matter and only then emits. If the
 * socket can't be set up, the monitor still exists but stays silent, with fd at -1 and no
 * notifier.
 */
#include "netlink_connectivity_monitor.h"
#include "utils/alive.h"
#include "utils/logging.h"

#include <QDebug>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

std::unique_ptr<ConnectivityMonitor> ConnectivityMonitor::create() {
    return std::make_unique<NetlinkConnectivityMonitor>();
}

NetlinkConnectivityMonitor::NetlinkConnectivityMonitor(QObject *parent) : ConnectivityMonitor(parent) {
    fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        qCWarning(lcDiscovery).noquote()
            << "Network change notifications unavailable: " + QString::fromLocal8Bit(strerror(errno));
        return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        qCWarning(lcDiscovery).noquote()
            << "Network change notifications unavailable: " + QString::fromLocal8Bit(strerror(errno));
        close(fd);
        fd = -1;
        return;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &NetlinkConnectivityMonitor::readEvents);
}

NetlinkConnectivityMonitor::~NetlinkConnectivityMonitor() {
    // Deleted by hand because child objects are destroyed only after this body, when the
    // descriptor the notifier watches would already be closed.
    delete notifier;
    if (fd >= 0)
        close(fd);
}

void NetlinkConnectivityMonitor::readEvents() {
    // Aligned for nlmsghdr because the message headers are read in place through a cast pointer.
    alignas(nlmsghdr) char buffer[16384];
    int events = 0;
    for (;;) {
        const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            // The kernel dropped notifications it could not queue: something changed, details unknown.
            if (errno == ENOBUFS)
                ++events;
            break; // EAGAIN: all read
        }
        if (length == 0)
            break;
        // Walk the messages by hand: the NLMSG_* macros mix signed and unsigned lengths.
        std::size_t offset = 0;
        const auto total = std::size_t(length);
        // Offset never passes total, so the unsigned subtraction can't wrap around.
        while (total - offset >= sizeof(nlmsghdr)) {
            const auto *header = reinterpret_cast<const nlmsghdr *>(buffer + offset);
            const std::size_t messageLength = header->nlmsg_len;
            if (messageLength < sizeof(nlmsghdr) || messageLength > total - offset)
                break;
            // Messages start on 4-byte boundaries, but the last may come without its padding. With
            // 33 bytes left and a message of 33, the aligned length is 36; the cap moves the
            // offset by 33, exactly to the end.
            offset += std::min<std::size_t>(NLMSG_ALIGN(messageLength), total - offset);
            switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR:
                ++events;
                break;
            default:
                break;
            }
        }
    }
    // A listener may delete the monitor.
    const Alive self(this);
    // One signal for each counted message, so three address changes read together emit three
    // times. Emitting after the loop keeps listeners from running while the buffer is still being
    // walked.
    for (int i = 0; i < events && self; ++i)
        emit changed();
}
