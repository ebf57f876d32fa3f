/* The extension interface between the HTTP host and the extension library.
 *
 * The host loads the library once, calls GetExtensionVersion once, then
 * HttpExtensionProc for every request (from any number of threads at once,
 * one control block per request), and TerminateExtension before unloading.
 * Plain C, so that host and extension share no C++ ABI.
 */
#ifndef VOK_EXTENSION_H_
#define VOK_EXTENSION_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VOK_EXPORT __attribute__((visibility("default")))
#else
#define VOK_EXPORT
#endif

typedef int VOK_BOOL;
#define VOK_TRUE 1
#define VOK_FALSE 0

/* Return values of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_ERROR 4

/* Version word: major in the high 16 bits, minor in the low 16 bits. */
#define VOK_EXTENSION_VERSION(major, minor) \
  ((uint32_t)(((uint32_t)(major) << 16) | (uint32_t)(minor)))

#define VOK_MAX_EXTENSION_DESC 256

typedef struct VokExtensionVersion {
  uint32_t dwExtensionVersion;
  char lpszExtensionDesc[VOK_MAX_EXTENSION_DESC];
} VokExtensionVersion;

/* ServerSupportFunction request: send the status line and header block.
 * `buffer` points to a VokResponseHeader; `size` and `data_type` are unused. */
#define VOK_REQ_SEND_RESPONSE_HEADER 1u

/* ServerSupportFunction request: the extension found no memory for its
 * answer and sends none; the host answers in its place as when its own
 * memory budget refuses (503). `buffer`, `size` and `data_type` are unused.
 * Returns VOK_FALSE, doing nothing, when the header was sent already or the
 * host does not know the request: the extension then answers itself. */
#define VOK_REQ_REFUSE_NO_MEMORY 2u

typedef struct VokResponseHeader {
  const char* status;   /* "200 OK": code, blank, reason; no CR LF */
  uint32_t status_len;
  const char* headers;  /* "Name: value\r\n" lines ending with an empty line "\r\n" */
  uint32_t headers_len;
} VokResponseHeader;

/* ServerSupportFunction request: send bytes of an open file as body bytes,
 * as a WriteClient of them would, without the extension reading them.
 * `buffer` points to a VokTransmitFile; `size` and `data_type` are unused.
 * The host reads the file through its own calls at the offsets given (the
 * descriptor's position is not used) and is done with the descriptor when
 * the call returns, so the extension keeps it open until then and closes it
 * afterwards. The call returns once the host has sent the bytes or kept
 * them for a client that reads slowly, not when the client has them all. A host that takes the request sets `accepted` to VOK_TRUE; one
 * that does not know it or cannot serve it here leaves it VOK_FALSE and
 * returns VOK_FALSE, and the extension then writes the bytes itself. Once
 * accepted, VOK_FALSE means the client is gone or the file ended before
 * `length` bytes (the answer is cut off); `sent` holds the body bytes sent. */
#define VOK_REQ_TRANSMIT_FILE 3u

/* `length` for the bytes from `offset` to the file's end as the host finds it. */
#define VOK_TRANSMIT_TO_END UINT64_MAX

typedef struct VokTransmitFile {
  int fd;              /* an open, readable, regular file */
  uint64_t offset;     /* first byte to send */
  uint64_t length;     /* bytes to send, or VOK_TRANSMIT_TO_END */
  VOK_BOOL accepted;   /* set by the host: VOK_TRUE when it took the request */
  uint64_t sent;       /* set by the host: the file's bytes it sent */
} VokTransmitFile;

typedef void* VokConnection;

/* One request, filled in by the host. Every callback takes `ConnID` first and
 * returns VOK_TRUE on success. The callbacks may be called only on the thread
 * that is running HttpExtensionProc for this block, and only until it returns. */
typedef struct VokControlBlock {
  uint32_t cbSize;            /* sizeof(VokControlBlock) */
  VokConnection ConnID;       /* the host's handle for this request */
  uint32_t dwHttpStatusCode;  /* set by the extension to the status it sent */
  const char* lpszMethod;     /* "GET", "POST", ... */
  const char* lpszQueryString;/* after "?", empty when none */
  const char* lpszPathInfo;   /* request path after the extension's address, percent-decoded */
  uint32_t cbTotalBytes;      /* announced body length */
  uint32_t cbAvailable;       /* body bytes preloaded at lpbData */
  const unsigned char* lpbData;
  const char* lpszContentType;

  /* Copies the server variable `name` (NUL-terminated) into `buffer`; on entry
   * *size is the buffer's size, on return the length including the NUL.
   * Returns VOK_FALSE for an unknown variable or a buffer too small (then
   * *size is the size needed). */
  VOK_BOOL (*GetServerVariable)(VokConnection conn, const char* name,
                                char* buffer, uint32_t* size);
  /* Sends *bytes body bytes; returns VOK_FALSE when the client is gone. */
  VOK_BOOL (*WriteClient)(VokConnection conn, const void* buffer,
                          uint32_t* bytes);
  /* Reads up to *size further body bytes; *size is set to the count read,
   * 0 at the end of the body. Returns VOK_FALSE on a failed read. */
  VOK_BOOL (*ReadClient)(VokConnection conn, void* buffer, uint32_t* size);
  /* Performs `request` (VOK_REQ_...). Returns VOK_FALSE when unsupported or
   * when the client is gone. */
  VOK_BOOL (*ServerSupportFunction)(VokConnection conn, uint32_t request,
                                    void* buffer, uint32_t* size,
                                    uint32_t* data_type);
} VokControlBlock;

/* Fills in the version record (2.0, empty description). */
VOK_EXPORT VOK_BOOL GetExtensionVersion(VokExtensionVersion* version);
/* Serves one request to its end; returns HSE_STATUS_SUCCESS or HSE_STATUS_ERROR. */
VOK_EXPORT uint32_t HttpExtensionProc(VokControlBlock* ecb);
/* Called once before the library is unloaded. */
VOK_EXPORT VOK_BOOL TerminateExtension(uint32_t flags);

typedef VOK_BOOL (*VokGetExtensionVersionFn)(VokExtensionVersion*);
typedef uint32_t (*VokHttpExtensionProcFn)(VokControlBlock*);
typedef VOK_BOOL (*VokTerminateExtensionFn)(uint32_t);

#ifdef __cplusplus
}
#endif

#endif /* VOK_EXTENSION_H_ */
