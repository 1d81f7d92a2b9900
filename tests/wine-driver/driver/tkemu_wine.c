/*
 * A test double of the controller's RAID driver, for Wine only.
 *
 * It creates \Device\ScsiN and \DosDevices\ScsiN: for the ports of an
 * emulated machine and forwards every DEVICE_CONTROL buffer (METHOD_BUFFERED,
 * the 65820-byte command buffer) over a TCP connection on 127.0.0.1 to
 * tkemu-host, which answers it with the same emulated controller that the
 * Linux build links in-process. Each open handle has its own connection.
 *
 * This could not run on Windows: it calls Winsock (ws2_32.dll) from the
 * driver. Under Wine the driver is hosted by winedevice.exe, an ordinary
 * user-mode process, so user-mode DLLs load and work there; a real kernel
 * driver would need the Winsock Kernel interface instead.
 *
 * Settings, written by scripts/wine-machine.sh into the service key's
 * "Emulator" subkey: HostPort (REG_DWORD), HostToken (REG_BINARY, the run's
 * token, presented in every handshake) and PortMask (REG_DWORD, bit N: a
 * controller on port N).
 */
#include <ddk/wdm.h>

#include "host_protocol.h"
#include "tkemu_wine_net.h"

#define TKEMU_TAG 0x756d656b /* "kemu" */

typedef struct {
    ULONG hostPort;
    ULONG portMask;
    ULONG tokenLength;
    UCHAR token[TKEMU_HOST_MAX_TOKEN];
} TKEMU_SETTINGS;

typedef struct {
    int port;
    int linked;
} TKEMU_DEVICE;

/* One open handle: its connection, used by one request at a time, and the
   request as it goes out (header and buffer in one send). */
typedef struct {
    TKEMU_SOCKET socket;
    KMUTEX lock;
    UCHAR request[TKEMU_HOST_REQUEST_BYTES + TKEMU_HOST_MAX_BUFFER];
} TKEMU_HANDLE;

static TKEMU_SETTINGS settings;
static int winsockStarted;

static void Put32(UCHAR *p, ULONG v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}

static ULONG Get32(const UCHAR *p) {
    return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}

static void PortName(PWCHAR out, const WCHAR *prefix, int port, int colon) {
    int n = 0;
    while (prefix[n] != 0) {
        out[n] = prefix[n];
        ++n;
    }
    if (port >= 10)
        out[n++] = (WCHAR)(L'0' + port / 10);
    out[n++] = (WCHAR)(L'0' + port % 10);
    if (colon)
        out[n++] = L':';
    out[n] = 0;
}

/* ---- settings from the service key ---- */

static NTSTATUS QueryValue(HANDLE key, const WCHAR *name, ULONG type, void *data, ULONG capacity,
                           ULONG *length) {
    UNICODE_STRING valueName;
    UCHAR raw[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + TKEMU_HOST_MAX_TOKEN];
    KEY_VALUE_PARTIAL_INFORMATION *info = (KEY_VALUE_PARTIAL_INFORMATION *)raw;
    ULONG got = 0;
    NTSTATUS status;

    RtlInitUnicodeString(&valueName, name);
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof raw, &got);
    if (!NT_SUCCESS(status))
        return status;
    if (info->Type != type || info->DataLength > capacity || info->DataLength == 0)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(data, info->Data, info->DataLength);
    *length = info->DataLength;
    return STATUS_SUCCESS;
}

static NTSTATUS ReadSettings(PUNICODE_STRING serviceKey) {
    static const WCHAR subkey[] = L"\\Emulator";
    WCHAR path[512];
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key;
    ULONG length = 0;
    NTSTATUS status;
    USHORT chars = serviceKey->Length / sizeof(WCHAR);

    if (chars + sizeof subkey / sizeof(WCHAR) > sizeof path / sizeof(WCHAR))
        return STATUS_NAME_TOO_LONG;
    RtlCopyMemory(path, serviceKey->Buffer, serviceKey->Length);
    RtlCopyMemory(path + chars, subkey, sizeof subkey);
    RtlInitUnicodeString(&name, path);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
        return status;
    status = QueryValue(key, L"HostPort", REG_DWORD, &settings.hostPort, 4, &length);
    if (NT_SUCCESS(status))
        status = QueryValue(key, L"PortMask", REG_DWORD, &settings.portMask, 4, &length);
    if (NT_SUCCESS(status))
        status = QueryValue(key, L"HostToken", REG_BINARY, settings.token, TKEMU_HOST_MAX_TOKEN,
                            &settings.tokenLength);
    ZwClose(key);
    if (NT_SUCCESS(status) && (settings.hostPort == 0 || settings.hostPort > 65535))
        status = STATUS_INVALID_PARAMETER;
    return status;
}

/* ---- the connection to the host ---- */

static int SendAll(TKEMU_SOCKET s, const UCHAR *data, ULONG length) {
    while (length > 0) {
        int sent = send(s, (const char *)data, length > 0x20000 ? 0x20000 : (int)length, 0);
        if (sent <= 0)
            return 0;
        data += sent;
        length -= (ULONG)sent;
    }
    return 1;
}

static int ReceiveAll(TKEMU_SOCKET s, UCHAR *data, ULONG length) {
    while (length > 0) {
        int got =
            recv(s, (char *)data, length > 0x20000 ? 0x20000 : (int)length, TKEMU_MSG_WAITALL);
        if (got <= 0)
            return 0;
        data += got;
        length -= (ULONG)got;
    }
    return 1;
}

/* Connects and presents the token; the host answers 0 when the port opened. */
static TKEMU_SOCKET ConnectPort(int port) {
    struct tkemu_sockaddr_in address;
    UCHAR hello[TKEMU_HOST_HELLO_BYTES];
    UCHAR welcome[4];
    int one = 1;
    TKEMU_SOCKET s = socket(TKEMU_AF_INET, TKEMU_SOCK_STREAM, TKEMU_IPPROTO_TCP);

    if (s == TKEMU_INVALID_SOCKET)
        return s;
    RtlZeroMemory(&address, sizeof address);
    address.sin_family = TKEMU_AF_INET;
    address.sin_port = (USHORT)((settings.hostPort >> 8 & 0xFF) | (settings.hostPort & 0xFF) << 8);
    address.sin_addr = 0x0100007F; /* 127.0.0.1 in network order */
    setsockopt(s, TKEMU_IPPROTO_TCP, TKEMU_TCP_NODELAY, (const char *)&one, sizeof one);
    Put32(hello, TKEMU_HOST_MAGIC);
    Put32(hello + 4, TKEMU_HOST_VERSION);
    Put32(hello + 8, (ULONG)port);
    Put32(hello + 12, settings.tokenLength);
    if (connect(s, &address, sizeof address) != 0 || !SendAll(s, hello, sizeof hello) ||
        !SendAll(s, settings.token, settings.tokenLength) || !ReceiveAll(s, welcome, 4) ||
        Get32(welcome) != TKEMU_HOST_WELCOME_OPENED) {
        closesocket(s);
        return TKEMU_INVALID_SOCKET;
    }
    return s;
}

/* Sends one request and reads its answer into `buffer`. Returns the number of
   bytes answered, or -1 when the host refused the command or the connection
   broke. */
static LONG Forward(TKEMU_HANDLE *handle, ULONG ioctl, UCHAR *buffer, ULONG inLength,
                    ULONG outLength) {
    UCHAR reply[TKEMU_HOST_REPLY_BYTES];
    ULONG length;

    Put32(handle->request, ioctl);
    Put32(handle->request + 4, inLength);
    Put32(handle->request + 8, outLength);
    RtlCopyMemory(handle->request + TKEMU_HOST_REQUEST_BYTES, buffer, inLength);
    if (!SendAll(handle->socket, handle->request, TKEMU_HOST_REQUEST_BYTES + inLength) ||
        !ReceiveAll(handle->socket, reply, sizeof reply))
        return -1;
    length = Get32(reply + 4);
    if (length > outLength || !ReceiveAll(handle->socket, buffer, length))
        return -1;
    return Get32(reply) == TKEMU_HOST_REPLY_DONE ? (LONG)length : -1;
}

/* ---- dispatch ---- */

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    TKEMU_DEVICE *ext = (TKEMU_DEVICE *)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TKEMU_HANDLE *handle = ExAllocatePoolWithTag(NonPagedPool, sizeof *handle, TKEMU_TAG);

    if (handle == NULL)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    handle->socket = ConnectPort(ext->port);
    if (handle->socket == TKEMU_INVALID_SOCKET) {
        ExFreePoolWithTag(handle, TKEMU_TAG);
        return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    KeInitializeMutex(&handle->lock, 0);
    stack->FileObject->FsContext = handle;
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TKEMU_HANDLE *handle = (TKEMU_HANDLE *)stack->FileObject->FsContext;

    (void)device;
    if (handle != NULL) {
        closesocket(handle->socket);
        ExFreePoolWithTag(handle, TKEMU_TAG);
        stack->FileObject->FsContext = NULL;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TKEMU_HANDLE *handle = (TKEMU_HANDLE *)stack->FileObject->FsContext;
    ULONG ioctl = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR *buffer = (UCHAR *)irp->AssociatedIrp.SystemBuffer;
    LONG answered;

    (void)device;
    /* Only buffered requests carry their data in the system buffer; the
       command buffer is answered in place, so the output must hold the input. */
    if ((ioctl & 3) != METHOD_BUFFERED || handle == NULL || buffer == NULL ||
        outLength > TKEMU_HOST_MAX_BUFFER || inLength > outLength)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    KeWaitForSingleObject(&handle->lock, Executive, KernelMode, FALSE, NULL);
    answered = Forward(handle, ioctl, buffer, inLength, outLength);
    KeReleaseMutex(&handle->lock, FALSE);
    if (answered < 0)
        return Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
    return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)answered);
}

/* ---- load and unload ---- */

static void RemoveDevices(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject != NULL) {
        PDEVICE_OBJECT device = driver->DeviceObject;
        TKEMU_DEVICE *ext = (TKEMU_DEVICE *)device->DeviceExtension;
        if (ext->linked) {
            WCHAR text[32];
            UNICODE_STRING link;
            PortName(text, L"\\DosDevices\\Scsi", ext->port, 1);
            RtlInitUnicodeString(&link, text);
            IoDeleteSymbolicLink(&link);
        }
        IoDeleteDevice(device);
    }
}

static void NTAPI DriverUnload(PDRIVER_OBJECT driver) {
    RemoveDevices(driver);
    if (winsockStarted)
        WSACleanup();
    winsockStarted = 0;
}

static NTSTATUS AddPort(PDRIVER_OBJECT driver, int port) {
    WCHAR deviceText[32];
    WCHAR linkText[32];
    UNICODE_STRING deviceName;
    UNICODE_STRING linkName;
    PDEVICE_OBJECT device;
    TKEMU_DEVICE *ext;
    NTSTATUS status;

    PortName(deviceText, L"\\Device\\Scsi", port, 0);
    PortName(linkText, L"\\DosDevices\\Scsi", port, 1);
    RtlInitUnicodeString(&deviceName, deviceText);
    RtlInitUnicodeString(&linkName, linkText);
    status = IoCreateDevice(driver, sizeof(TKEMU_DEVICE), &deviceName, FILE_DEVICE_CONTROLLER, 0,
                            FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    ext = (TKEMU_DEVICE *)device->DeviceExtension;
    ext->port = port;
    ext->linked = 0;
    device->Flags |= DO_BUFFERED_IO;
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (NT_SUCCESS(status))
        ext->linked = 1;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    UCHAR winsockData[512];
    NTSTATUS status;
    int port;

    status = ReadSettings(registryPath);
    if (!NT_SUCCESS(status))
        return status;
    if (WSAStartup(0x0202, winsockData) != 0)
        return STATUS_UNSUCCESSFUL;
    winsockStarted = 1;

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = DriverUnload;

    for (port = 0; port < TKEMU_HOST_MAX_PORTS; ++port) {
        if ((settings.portMask >> port & 1) == 0)
            continue;
        status = AddPort(driver, port);
        if (!NT_SUCCESS(status)) {
            DriverUnload(driver);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
