/*
 * The few Winsock calls the Wine test driver makes, declared here because
 * <winsock2.h> cannot be included beside <ddk/wdm.h>. They link to
 * ws2_32.dll, which only Wine's user-mode driver host can give a driver.
 */
#pragma once

typedef UINT_PTR TKEMU_SOCKET;

#define TKEMU_INVALID_SOCKET ((TKEMU_SOCKET) ~(UINT_PTR)0)
#define TKEMU_AF_INET 2
#define TKEMU_SOCK_STREAM 1
#define TKEMU_IPPROTO_TCP 6
#define TKEMU_TCP_NODELAY 1
#define TKEMU_MSG_WAITALL 8

struct tkemu_sockaddr_in {
    USHORT sin_family;
    USHORT sin_port; /* network order */
    ULONG sin_addr;  /* network order */
    UCHAR sin_zero[8];
};

int __stdcall WSAStartup(USHORT version, void *data);
int __stdcall WSACleanup(void);
TKEMU_SOCKET __stdcall socket(int family, int type, int protocol);
int __stdcall connect(TKEMU_SOCKET s, const struct tkemu_sockaddr_in *address, int length);
int __stdcall send(TKEMU_SOCKET s, const char *data, int length, int flags);
int __stdcall recv(TKEMU_SOCKET s, char *data, int length, int flags);
int __stdcall setsockopt(TKEMU_SOCKET s, int level, int name, const char *value, int length);
int __stdcall closesocket(TKEMU_SOCKET s);
