/*
 * The numbers of the wire protocol between the Wine test driver and
 * tkemu-host, in C so that the driver (built without the C++ runtime) and the
 * host share them. All words are little-endian u32.
 *
 *   hello    (driver -> host): magic, version, port, token length, token
 *   welcome  (host -> driver): TKEMU_HOST_WELCOME_OPENED or _NO_CONTROLLER
 *   request  (driver -> host): ioctl, input length, output length, input bytes
 *   reply    (host -> driver): TKEMU_HOST_REPLY_DONE or 0, length, length bytes
 *
 * A peer whose hello is malformed or whose token differs is dropped without
 * an answer.
 */
#ifndef TKEMU_HOST_PROTOCOL_H
#define TKEMU_HOST_PROTOCOL_H

#define TKEMU_HOST_MAGIC 0x48454B54u /* "TKEH" */
#define TKEMU_HOST_VERSION 1u
#define TKEMU_HOST_MAX_TOKEN 256u
#define TKEMU_HOST_MAX_PORTS 32      /* ports 0 to 31 */
#define TKEMU_HOST_MAX_BUFFER 65820u /* one command buffer: nothing larger is carried */
#define TKEMU_HOST_WELCOME_OPENED 0u
#define TKEMU_HOST_WELCOME_NO_CONTROLLER 2u
#define TKEMU_HOST_REPLY_DONE 1u
#define TKEMU_HOST_HELLO_BYTES 16u   /* before the token */
#define TKEMU_HOST_REQUEST_BYTES 12u /* before the input */
#define TKEMU_HOST_REPLY_BYTES 8u    /* before the output */

#endif
