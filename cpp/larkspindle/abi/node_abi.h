/*
 * The binary interface between the runtime and a separately built node library (a `.so` loaded
 * at run time). Plain C: usable from C and C++ plugins alike. Every record here has a fixed
 * layout (64-bit words unless said, native pointers); the runtime checks at load time that the
 * library was built against the same layouts (see LkLayoutCatalog).
 *
 * Ownership rules, both directions:
 * - A byte vector, string or list carries its owner table: whoever receives one owns it and
 *   frees it through `owner->release`, whichever side allocated it.
 * - An interface object (factory, node, sink) is released through its box table's `release`.
 * - A foreign future is polled by one task only, never again once it answered ready or
 *   panicked, and released exactly once through its `release` entry (finished or not).
 * - No C++ exception may cross any entry of this interface, in either direction.
 * - Releasing an empty vector (data NULL) is harmless; a list's release releases its first `len`
 *   elements and then its buffer, so a receiver that took the elements sets `len` to 0 first.
 *
 * Entry tables are extensible: word 0 is the mask of entries present (bit i = entry i), word 1
 * the table's layout record, then entry 1 (generic object operations) and entries 2.. (the
 * interface's operations, each taking the object pointer as "self"). Entry 0 is a marker that
 * takes no space. A library built against an older, shorter table leaves the later bits clear;
 * callers test the bit before using an optional entry.
 */
#ifndef LARKSPINDLE_ABI_NODE_ABI_H_
#define LARKSPINDLE_ABI_NODE_ABI_H_
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name of the one symbol a node library exports: a function answering its header. */
#define LK_NODE_PLUGIN_ENTRY_SYMBOL "lk_node_plugin_header"
/* "LKNODEAB" */
#define LK_ABI_HEADER_MAGIC UINT64_C(0x4C4B4E4F44454142)
/* Version of the header record itself; a library with another one cannot be read at all. */
#define LK_ABI_LAYER_VERSION UINT64_C(1)
#define LK_NODE_PLUGIN_MODULE_NAME "node_plugin"
#define LK_NODE_PLUGIN_INTERFACE_VERSION "0.3.0"

#if defined(__GNUC__)
#define LK_ABI_UNUSED __attribute__((unused))
#define LK_ABI_EXPORT __attribute__((visibility("default")))
#else
#define LK_ABI_UNUSED
#define LK_ABI_EXPORT
#endif

/* ---- stable-layout building blocks -------------------------------------------------------- */

typedef struct LkByteVec LkByteVec;

/* The owner table of a byte vector: the allocating side's identity and buffer operations, so
 * the other side can release (or grow) a buffer it did not allocate. */
typedef struct LkVecOwner {
  uint64_t type_id;
  /* Frees the buffer and leaves the vector empty (data NULL, len and cap 0). */
  void (*release)(LkByteVec* vec);
  /* Makes room for `additional` more bytes; answers 0 when it could not (vector unchanged). */
  uint8_t (*grow)(LkByteVec* vec, uint64_t additional);
  /* Gives back spare capacity. */
  void (*shrink)(LkByteVec* vec);
} LkVecOwner;

struct LkByteVec {
  uint8_t* data;
  uint64_t len;
  uint64_t cap;
  const LkVecOwner* owner;
};

/* UTF-8 text. */
typedef struct LkString {
  LkByteVec bytes;
} LkString;

typedef struct LkByteVecList LkByteVecList;
typedef struct LkByteVecListOwner {
  uint64_t type_id;
  /* Releases every element, then the buffer. */
  void (*release)(LkByteVecList* list);
  uint8_t (*grow)(LkByteVecList* list, uint64_t additional);
  void (*shrink)(LkByteVecList* list);
} LkByteVecListOwner;

struct LkByteVecList {
  LkByteVec* data;
  uint64_t len;
  uint64_t cap;
  const LkByteVecListOwner* owner;
};

/* Box table of an interface object: releases the object. Itself an extensible table. */
typedef struct LkLayoutRecord LkLayoutRecord;
typedef struct LkBoxTable {
  uint64_t mask;
  const LkLayoutRecord* layout;
  uint64_t type_id;
  void (*release)(void* obj);
} LkBoxTable;

/* Entry 1 of every interface table. clone, debug and display are not used by these interfaces
 * and may be NULL. */
typedef struct LkObjectOps {
  uint64_t type_id;
  void (*release)(void* obj);
  void (*clone)(void);
  void (*debug)(void);
  void (*display)(void);
} LkObjectOps;

/* ---- wakers and foreign futures ------------------------------------------------------------ */

typedef struct LkWaker LkWaker;
typedef struct LkWakerTable {
  /* A new reference the library may keep and use from any thread. */
  LkWaker* (*clone)(const LkWaker* waker);
  /* Asks for another poll and drops this reference. */
  void (*wake)(LkWaker* waker);
  /* Asks for another poll; the reference stays. */
  void (*wake_by_ref)(const LkWaker* waker);
  void (*drop)(LkWaker* waker);
} LkWakerTable;

struct LkWaker {
  const LkWakerTable* table; /* first word */
};

/* Lent for one poll only: clone the waker to keep it. */
typedef struct LkWakerContext {
  const LkWaker* waker;
} LkWakerContext;

#define LK_RESULT_OK 0
#define LK_RESULT_ERR 1

#define LK_POLL_READY 0
#define LK_POLL_PENDING 1
#define LK_POLL_PANICKED 2

/* ---- results ------------------------------------------------------------------------------- */

typedef struct LkOutputSinkTable LkOutputSinkTable;
typedef struct LkFfiNodeTable LkFfiNodeTable;
typedef struct LkFfiNodeFactoryTable LkFfiNodeFactoryTable;

typedef struct LkOutputSink {
  const LkOutputSinkTable* vtable;
  void* obj;
  const LkBoxTable* box;
} LkOutputSink;

typedef struct LkFfiNode {
  const LkFfiNodeTable* vtable;
  void* obj;
  const LkBoxTable* box;
} LkFfiNode;

typedef struct LkFfiNodeFactory {
  const LkFfiNodeFactoryTable* vtable;
  void* obj;
  const LkBoxTable* box;
} LkFfiNodeFactory;

/* tag LK_RESULT_OK / LK_RESULT_ERR; the failure payload is always a message. */
typedef struct LkResultUnit {
  uint8_t tag;
  union {
    LkString err;
  } payload;
} LkResultUnit;

typedef struct LkResultBytes {
  uint8_t tag;
  union {
    LkByteVec ok;
    LkString err;
  } payload;
} LkResultBytes;

typedef struct LkResultBytesList {
  uint8_t tag;
  union {
    LkByteVecList ok;
    LkString err;
  } payload;
} LkResultBytesList;

typedef struct LkResultU64 {
  uint8_t tag;
  union {
    uint64_t ok;
    LkString err;
  } payload;
} LkResultU64;

typedef struct LkResultNode {
  uint8_t tag;
  union {
    LkFfiNode ok;
    LkString err;
  } payload;
} LkResultNode;

/* One foreign-future record per answer type: poll (state, waker context) and release (state). */
#define LK_DECLARE_FUTURE(Name, Result)                          \
  typedef struct LkPoll##Name {                                  \
    uint8_t tag;                                                 \
    Result value; /* present when tag is LK_POLL_READY */        \
  } LkPoll##Name;                                                \
  typedef struct LkFuture##Name {                                \
    void* state;                                                 \
    LkPoll##Name (*poll)(void* state, const LkWakerContext* cx); \
    void (*release)(void* state);                                \
  } LkFuture##Name;

LK_DECLARE_FUTURE(Unit, LkResultUnit)
LK_DECLARE_FUTURE(Bytes, LkResultBytes)
LK_DECLARE_FUTURE(BytesList, LkResultBytesList)
LK_DECLARE_FUTURE(U64, LkResultU64)

/* ---- interfaces ---------------------------------------------------------------------------- */

/* OutputSink: built by the runtime, handed to the library by value (the library releases it).
 * `push` may be called from any thread while the call that received the sink runs. */
#define LK_SINK_ENTRY_PUSH 2
struct LkOutputSinkTable {
  uint64_t mask;
  const LkLayoutRecord* layout;
  const LkObjectOps* ops;
  LkResultUnit (*push)(const void* self, LkByteVec data);
};

/* FfiNode: one per node instance. Entries 2 and 3 are required, 4 to 7 optional. */
#define LK_NODE_ENTRY_NODE_TYPE 2
#define LK_NODE_ENTRY_PROCESS 3
#define LK_NODE_ENTRY_PROCESS_MULTI 4
#define LK_NODE_ENTRY_PROCESS_STREAMING 5
#define LK_NODE_ENTRY_INITIALIZE 6
#define LK_NODE_ENTRY_FLUSH 7
struct LkFfiNodeTable {
  uint64_t mask;
  const LkLayoutRecord* layout;
  const LkObjectOps* ops;
  LkString (*node_type)(const void* self);
  /* One input value in, one output value out. */
  LkFutureBytes (*process)(const void* self, LkByteVec input);
  /* One input value in, the outputs in order. */
  LkFutureBytesList (*process_multi)(const void* self, LkByteVec input);
  /* One input value in; outputs go through `sink`; answers the number pushed. */
  LkFutureU64 (*process_streaming)(const void* self, LkByteVec input, LkOutputSink sink);
  LkFutureUnit (*initialize)(const void* self, LkString session_id, LkString node_id);
  /* End of stream: the node's input has ended for good. Outputs the node still holds (a
   * buffered remainder, a partial batch) go through `sink`, in order; answers the number
   * pushed. Called at most once per node, after its last data call, and never when the session
   * is cancelled. A library built before this entry leaves bit 7 clear (and its table ends at
   * `initialize`): the runtime then asks for nothing at the end. */
  LkFutureU64 (*flush)(const void* self, LkOutputSink sink);
};

/* FfiNodeFactory: one per node type the library offers. `params` is compact JSON text. */
#define LK_FACTORY_ENTRY_NODE_TYPE 2
#define LK_FACTORY_ENTRY_CREATE 3
struct LkFfiNodeFactoryTable {
  uint64_t mask;
  const LkLayoutRecord* layout;
  const LkObjectOps* ops;
  LkString (*node_type)(const void* self);
  LkResultNode (*create)(const void* self, LkString params);
};

typedef struct LkFactoryList LkFactoryList;
typedef struct LkFactoryListOwner {
  uint64_t type_id;
  void (*release)(LkFactoryList* list); /* releases every factory object, then the buffer */
  uint8_t (*grow)(LkFactoryList* list, uint64_t additional);
  void (*shrink)(LkFactoryList* list);
} LkFactoryListOwner;

struct LkFactoryList {
  LkFfiNodeFactory* data;
  uint64_t len;
  uint64_t cap;
  const LkFactoryListOwner* owner;
};

/* NodePlugin, the library's root module. */
#define LK_PLUGIN_ENTRY_LIST_FACTORIES 2
typedef struct LkNodePluginTable {
  uint64_t mask;
  const LkLayoutRecord* layout;
  const LkObjectOps* ops;
  LkFactoryList (*list_factories)(void);
} LkNodePluginTable;

typedef struct LkRootModuleResult {
  uint8_t tag;
  union {
    const LkNodePluginTable* ok;
    LkString err;
  } payload;
} LkRootModuleResult;

/* ---- layout descriptions ------------------------------------------------------------------- */

/* One field of a record: its name, offset, size and type (a record name, a scalar name, or a
 * function signature written as text). */
typedef struct LkLayoutField {
  const char* name;
  uint64_t offset;
  uint64_t size;
  const char* type;
} LkLayoutField;

#define LK_LAYOUT_RECORD 0
#define LK_LAYOUT_TABLE                                                    \
  1 /* an extensible entry table: may be longer or shorter past `required` \
     */

struct LkLayoutRecord {
  const char* name;
  uint64_t size;
  uint64_t align;
  uint64_t kind;
  /* Tables: the fields up to and including the last required entry. Records: all fields. */
  uint64_t required;
  uint64_t field_count;
  const LkLayoutField* fields;
};

/* Every record reachable from the root module. */
typedef struct LkLayoutCatalog {
  uint64_t count;
  const LkLayoutRecord* records;
} LkLayoutCatalog;

/* The C ABI the library was compiled for. */
typedef struct LkCAbiInfo {
  uint32_t pointer_size;
  uint32_t u64_align;
  uint32_t big_endian;
  uint32_t reserved;
} LkCAbiInfo;

typedef struct LkAbiAlignProbe {
  char c;
  uint64_t x;
} LkAbiAlignProbe;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define LK_ABI_BIG_ENDIAN 1u
#else
#define LK_ABI_BIG_ENDIAN 0u
#endif
#define LK_C_ABI_INFO \
  { (uint32_t)sizeof(void*), (uint32_t)offsetof(LkAbiAlignProbe, x), LK_ABI_BIG_ENDIAN, 0u }

/* What the entry symbol answers. */
typedef struct LkPluginHeader {
  uint64_t magic;         /* LK_ABI_HEADER_MAGIC */
  uint64_t layer_version; /* LK_ABI_LAYER_VERSION */
  LkCAbiInfo c_abi;
  const char* module_name;       /* LK_NODE_PLUGIN_MODULE_NAME */
  const char* interface_version; /* the version the library was built against */
  const LkLayoutCatalog* layouts;
  /* Runs once per successful load, after every check passed. */
  LkRootModuleResult (*init)(void);
} LkPluginHeader;

typedef const LkPluginHeader* (*LkPluginHeaderFn)(void);

/* ---- this header's own layouts ------------------------------------------------------------ */

/* The tables record each field's size as compiled, pointer members included: sizeof of a
 * pointer-typed member is the point here, not a slip. NOLINTBEGIN(bugprone-sizeof-expression) */
#define LK_ABI_FIELD(Struct, member, type_text) \
  { #member, (uint64_t)offsetof(Struct, member), (uint64_t)sizeof(((Struct*)0)->member), type_text }
#define LK_ABI_RECORD(Struct, kind, required, fields)                                            \
  {                                                                                              \
#Struct, (uint64_t)sizeof(Struct), (uint64_t)offsetof(struct Struct##_align_probe, v), kind, \
        required, (uint64_t)(sizeof(fields) / sizeof((fields)[0])), fields                       \
  }

/* Alignment probes (offsetof of a member after a char gives the alignment in C and C++). */
#define LK_ABI_ALIGN_PROBE(Struct) \
  struct Struct##_align_probe {    \
    char c;                        \
    Struct v;                      \
  };
LK_ABI_ALIGN_PROBE(LkVecOwner)
LK_ABI_ALIGN_PROBE(LkByteVec)
LK_ABI_ALIGN_PROBE(LkString)
LK_ABI_ALIGN_PROBE(LkByteVecListOwner)
LK_ABI_ALIGN_PROBE(LkByteVecList)
LK_ABI_ALIGN_PROBE(LkBoxTable)
LK_ABI_ALIGN_PROBE(LkObjectOps)
LK_ABI_ALIGN_PROBE(LkWakerTable)
LK_ABI_ALIGN_PROBE(LkWaker)
LK_ABI_ALIGN_PROBE(LkWakerContext)
LK_ABI_ALIGN_PROBE(LkOutputSink)
LK_ABI_ALIGN_PROBE(LkFfiNode)
LK_ABI_ALIGN_PROBE(LkFfiNodeFactory)
LK_ABI_ALIGN_PROBE(LkResultUnit)
LK_ABI_ALIGN_PROBE(LkResultBytes)
LK_ABI_ALIGN_PROBE(LkResultBytesList)
LK_ABI_ALIGN_PROBE(LkResultU64)
LK_ABI_ALIGN_PROBE(LkResultNode)
LK_ABI_ALIGN_PROBE(LkPollUnit)
LK_ABI_ALIGN_PROBE(LkFutureUnit)
LK_ABI_ALIGN_PROBE(LkPollBytes)
LK_ABI_ALIGN_PROBE(LkFutureBytes)
LK_ABI_ALIGN_PROBE(LkPollBytesList)
LK_ABI_ALIGN_PROBE(LkFutureBytesList)
LK_ABI_ALIGN_PROBE(LkPollU64)
LK_ABI_ALIGN_PROBE(LkFutureU64)
LK_ABI_ALIGN_PROBE(LkOutputSinkTable)
LK_ABI_ALIGN_PROBE(LkFfiNodeTable)
LK_ABI_ALIGN_PROBE(LkFfiNodeFactoryTable)
LK_ABI_ALIGN_PROBE(LkFactoryListOwner)
LK_ABI_ALIGN_PROBE(LkFactoryList)
LK_ABI_ALIGN_PROBE(LkNodePluginTable)
LK_ABI_ALIGN_PROBE(LkRootModuleResult)

static const LkLayoutField lk_abi_f_vec_owner[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkVecOwner, type_id, "u64"),
    LK_ABI_FIELD(LkVecOwner, release, "fn(*mut LkByteVec)"),
    LK_ABI_FIELD(LkVecOwner, grow, "fn(*mut LkByteVec, u64) -> u8"),
    LK_ABI_FIELD(LkVecOwner, shrink, "fn(*mut LkByteVec)")};
static const LkLayoutField lk_abi_f_byte_vec[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkByteVec, data, "*mut u8"), LK_ABI_FIELD(LkByteVec, len, "u64"),
    LK_ABI_FIELD(LkByteVec, cap, "u64"), LK_ABI_FIELD(LkByteVec, owner, "*const LkVecOwner")};
static const LkLayoutField lk_abi_f_string[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkString, bytes, "LkByteVec")};
static const LkLayoutField lk_abi_f_list_owner[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkByteVecListOwner, type_id, "u64"),
    LK_ABI_FIELD(LkByteVecListOwner, release, "fn(*mut LkByteVecList)"),
    LK_ABI_FIELD(LkByteVecListOwner, grow, "fn(*mut LkByteVecList, u64) -> u8"),
    LK_ABI_FIELD(LkByteVecListOwner, shrink, "fn(*mut LkByteVecList)")};
static const LkLayoutField lk_abi_f_list[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkByteVecList, data, "*mut LkByteVec"), LK_ABI_FIELD(LkByteVecList, len, "u64"),
    LK_ABI_FIELD(LkByteVecList, cap, "u64"),
    LK_ABI_FIELD(LkByteVecList, owner, "*const LkByteVecListOwner")};
static const LkLayoutField lk_abi_f_box[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkBoxTable, mask, "u64"),
    LK_ABI_FIELD(LkBoxTable, layout, "*const LkLayoutRecord"),
    LK_ABI_FIELD(LkBoxTable, type_id, "u64"), LK_ABI_FIELD(LkBoxTable, release, "fn(*mut void)")};
static const LkLayoutField lk_abi_f_ops[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkObjectOps, type_id, "u64"), LK_ABI_FIELD(LkObjectOps, release, "fn(*mut void)"),
    LK_ABI_FIELD(LkObjectOps, clone, "fn()"), LK_ABI_FIELD(LkObjectOps, debug, "fn()"),
    LK_ABI_FIELD(LkObjectOps, display, "fn()")};
static const LkLayoutField lk_abi_f_waker_table[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkWakerTable, clone, "fn(*const LkWaker) -> *mut LkWaker"),
    LK_ABI_FIELD(LkWakerTable, wake, "fn(*mut LkWaker)"),
    LK_ABI_FIELD(LkWakerTable, wake_by_ref, "fn(*const LkWaker)"),
    LK_ABI_FIELD(LkWakerTable, drop, "fn(*mut LkWaker)")};
static const LkLayoutField lk_abi_f_waker[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkWaker, table, "*const LkWakerTable")};
static const LkLayoutField lk_abi_f_waker_cx[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkWakerContext, waker, "*const LkWaker")};
#define LK_ABI_F_OBJECT(Struct, Table)                                                        \
  static const LkLayoutField lk_abi_f_##Struct[] LK_ABI_UNUSED = {                            \
      LK_ABI_FIELD(Struct, vtable, "*const " #Table), LK_ABI_FIELD(Struct, obj, "*mut void"), \
      LK_ABI_FIELD(Struct, box, "*const LkBoxTable")};
LK_ABI_F_OBJECT(LkOutputSink, LkOutputSinkTable)
LK_ABI_F_OBJECT(LkFfiNode, LkFfiNodeTable)
LK_ABI_F_OBJECT(LkFfiNodeFactory, LkFfiNodeFactoryTable)
#define LK_ABI_F_RESULT(Struct, ok_member, ok_type)                                      \
  static const LkLayoutField lk_abi_f_##Struct[] LK_ABI_UNUSED = {                       \
      LK_ABI_FIELD(Struct, tag, "u8"), LK_ABI_FIELD(Struct, payload.ok_member, ok_type), \
      LK_ABI_FIELD(Struct, payload.err, "LkString")};
static const LkLayoutField lk_abi_f_LkResultUnit[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkResultUnit, tag, "u8"), LK_ABI_FIELD(LkResultUnit, payload.err, "LkString")};
LK_ABI_F_RESULT(LkResultBytes, ok, "LkByteVec")
LK_ABI_F_RESULT(LkResultBytesList, ok, "LkByteVecList")
LK_ABI_F_RESULT(LkResultU64, ok, "u64")
LK_ABI_F_RESULT(LkResultNode, ok, "LkFfiNode")
LK_ABI_F_RESULT(LkRootModuleResult, ok, "*const LkNodePluginTable")
#define LK_ABI_F_FUTURE(Name, Result)                                                             \
  static const LkLayoutField lk_abi_f_poll_##Name[] LK_ABI_UNUSED = {                             \
      LK_ABI_FIELD(LkPoll##Name, tag, "u8"), LK_ABI_FIELD(LkPoll##Name, value, #Result)};         \
  static const LkLayoutField lk_abi_f_future_##Name[] LK_ABI_UNUSED = {                           \
      LK_ABI_FIELD(LkFuture##Name, state, "*mut void"),                                           \
      LK_ABI_FIELD(LkFuture##Name, poll, "fn(*mut void, *const LkWakerContext) -> LkPoll" #Name), \
      LK_ABI_FIELD(LkFuture##Name, release, "fn(*mut void)")};
LK_ABI_F_FUTURE(Unit, LkResultUnit)
LK_ABI_F_FUTURE(Bytes, LkResultBytes)
LK_ABI_F_FUTURE(BytesList, LkResultBytesList)
LK_ABI_F_FUTURE(U64, LkResultU64)
#define LK_ABI_TABLE_HEAD(Struct)                                                           \
  LK_ABI_FIELD(Struct, mask, "u64"), LK_ABI_FIELD(Struct, layout, "*const LkLayoutRecord"), \
      LK_ABI_FIELD(Struct, ops, "*const LkObjectOps")
static const LkLayoutField lk_abi_f_sink_table[] LK_ABI_UNUSED = {
    LK_ABI_TABLE_HEAD(LkOutputSinkTable),
    LK_ABI_FIELD(LkOutputSinkTable, push, "fn(*const void, LkByteVec) -> LkResultUnit")};
static const LkLayoutField lk_abi_f_node_table[] LK_ABI_UNUSED = {
    LK_ABI_TABLE_HEAD(LkFfiNodeTable),
    LK_ABI_FIELD(LkFfiNodeTable, node_type, "fn(*const void) -> LkString"),
    LK_ABI_FIELD(LkFfiNodeTable, process, "fn(*const void, LkByteVec) -> LkFutureBytes"),
    LK_ABI_FIELD(LkFfiNodeTable, process_multi, "fn(*const void, LkByteVec) -> LkFutureBytesList"),
    LK_ABI_FIELD(LkFfiNodeTable, process_streaming,
                 "fn(*const void, LkByteVec, LkOutputSink) -> LkFutureU64"),
    LK_ABI_FIELD(LkFfiNodeTable, initialize, "fn(*const void, LkString, LkString) -> LkFutureUnit"),
    LK_ABI_FIELD(LkFfiNodeTable, flush, "fn(*const void, LkOutputSink) -> LkFutureU64")};
static const LkLayoutField lk_abi_f_factory_table[] LK_ABI_UNUSED = {
    LK_ABI_TABLE_HEAD(LkFfiNodeFactoryTable),
    LK_ABI_FIELD(LkFfiNodeFactoryTable, node_type, "fn(*const void) -> LkString"),
    LK_ABI_FIELD(LkFfiNodeFactoryTable, create, "fn(*const void, LkString) -> LkResultNode")};
static const LkLayoutField lk_abi_f_factory_list_owner[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkFactoryListOwner, type_id, "u64"),
    LK_ABI_FIELD(LkFactoryListOwner, release, "fn(*mut LkFactoryList)"),
    LK_ABI_FIELD(LkFactoryListOwner, grow, "fn(*mut LkFactoryList, u64) -> u8"),
    LK_ABI_FIELD(LkFactoryListOwner, shrink, "fn(*mut LkFactoryList)")};
static const LkLayoutField lk_abi_f_factory_list[] LK_ABI_UNUSED = {
    LK_ABI_FIELD(LkFactoryList, data, "*mut LkFfiNodeFactory"),
    LK_ABI_FIELD(LkFactoryList, len, "u64"), LK_ABI_FIELD(LkFactoryList, cap, "u64"),
    LK_ABI_FIELD(LkFactoryList, owner, "*const LkFactoryListOwner")};
static const LkLayoutField lk_abi_f_plugin_table[] LK_ABI_UNUSED = {
    LK_ABI_TABLE_HEAD(LkNodePluginTable),
    LK_ABI_FIELD(LkNodePluginTable, list_factories, "fn() -> LkFactoryList")};

/* The runtime's catalogue; a library's header points at the copy compiled into it. Tables are
 * required up to: sink push (entry 2, field 3), node process (entry 3, field 4), factory ops
 * (entry 1, field 2: node_type and create lie past the last required entry), plugin
 * list_factories (entry 2, field 3). */
static const LkLayoutRecord lk_node_abi_layout_records[] LK_ABI_UNUSED = {
    LK_ABI_RECORD(LkVecOwner, LK_LAYOUT_RECORD, 4, lk_abi_f_vec_owner),
    LK_ABI_RECORD(LkByteVec, LK_LAYOUT_RECORD, 4, lk_abi_f_byte_vec),
    LK_ABI_RECORD(LkString, LK_LAYOUT_RECORD, 1, lk_abi_f_string),
    LK_ABI_RECORD(LkByteVecListOwner, LK_LAYOUT_RECORD, 4, lk_abi_f_list_owner),
    LK_ABI_RECORD(LkByteVecList, LK_LAYOUT_RECORD, 4, lk_abi_f_list),
    LK_ABI_RECORD(LkBoxTable, LK_LAYOUT_TABLE, 4, lk_abi_f_box),
    LK_ABI_RECORD(LkObjectOps, LK_LAYOUT_RECORD, 5, lk_abi_f_ops),
    LK_ABI_RECORD(LkWakerTable, LK_LAYOUT_RECORD, 4, lk_abi_f_waker_table),
    LK_ABI_RECORD(LkWaker, LK_LAYOUT_RECORD, 1, lk_abi_f_waker),
    LK_ABI_RECORD(LkWakerContext, LK_LAYOUT_RECORD, 1, lk_abi_f_waker_cx),
    LK_ABI_RECORD(LkOutputSink, LK_LAYOUT_RECORD, 3, lk_abi_f_LkOutputSink),
    LK_ABI_RECORD(LkFfiNode, LK_LAYOUT_RECORD, 3, lk_abi_f_LkFfiNode),
    LK_ABI_RECORD(LkFfiNodeFactory, LK_LAYOUT_RECORD, 3, lk_abi_f_LkFfiNodeFactory),
    LK_ABI_RECORD(LkResultUnit, LK_LAYOUT_RECORD, 2, lk_abi_f_LkResultUnit),
    LK_ABI_RECORD(LkResultBytes, LK_LAYOUT_RECORD, 3, lk_abi_f_LkResultBytes),
    LK_ABI_RECORD(LkResultBytesList, LK_LAYOUT_RECORD, 3, lk_abi_f_LkResultBytesList),
    LK_ABI_RECORD(LkResultU64, LK_LAYOUT_RECORD, 3, lk_abi_f_LkResultU64),
    LK_ABI_RECORD(LkResultNode, LK_LAYOUT_RECORD, 3, lk_abi_f_LkResultNode),
    LK_ABI_RECORD(LkRootModuleResult, LK_LAYOUT_RECORD, 3, lk_abi_f_LkRootModuleResult),
    LK_ABI_RECORD(LkPollUnit, LK_LAYOUT_RECORD, 2, lk_abi_f_poll_Unit),
    LK_ABI_RECORD(LkFutureUnit, LK_LAYOUT_RECORD, 3, lk_abi_f_future_Unit),
    LK_ABI_RECORD(LkPollBytes, LK_LAYOUT_RECORD, 2, lk_abi_f_poll_Bytes),
    LK_ABI_RECORD(LkFutureBytes, LK_LAYOUT_RECORD, 3, lk_abi_f_future_Bytes),
    LK_ABI_RECORD(LkPollBytesList, LK_LAYOUT_RECORD, 2, lk_abi_f_poll_BytesList),
    LK_ABI_RECORD(LkFutureBytesList, LK_LAYOUT_RECORD, 3, lk_abi_f_future_BytesList),
    LK_ABI_RECORD(LkPollU64, LK_LAYOUT_RECORD, 2, lk_abi_f_poll_U64),
    LK_ABI_RECORD(LkFutureU64, LK_LAYOUT_RECORD, 3, lk_abi_f_future_U64),
    LK_ABI_RECORD(LkOutputSinkTable, LK_LAYOUT_TABLE, 4, lk_abi_f_sink_table),
    LK_ABI_RECORD(LkFfiNodeTable, LK_LAYOUT_TABLE, 5, lk_abi_f_node_table),
    LK_ABI_RECORD(LkFfiNodeFactoryTable, LK_LAYOUT_TABLE, 3, lk_abi_f_factory_table),
    LK_ABI_RECORD(LkFactoryListOwner, LK_LAYOUT_RECORD, 4, lk_abi_f_factory_list_owner),
    LK_ABI_RECORD(LkFactoryList, LK_LAYOUT_RECORD, 4, lk_abi_f_factory_list),
    LK_ABI_RECORD(LkNodePluginTable, LK_LAYOUT_TABLE, 4, lk_abi_f_plugin_table),
};

/* Indexes into lk_node_abi_layout_records, for a table's `layout` word. */
#define LK_ABI_LAYOUT_INDEX_BOX 5
#define LK_ABI_LAYOUT_INDEX_OUTPUT_SINK_TABLE 27
#define LK_ABI_LAYOUT_INDEX_NODE_TABLE 28
#define LK_ABI_LAYOUT_INDEX_FACTORY_TABLE 29
#define LK_ABI_LAYOUT_INDEX_PLUGIN_TABLE 32

static const LkLayoutCatalog lk_node_abi_layouts LK_ABI_UNUSED = {
    (uint64_t)(sizeof(lk_node_abi_layout_records) / sizeof(lk_node_abi_layout_records[0])),
    lk_node_abi_layout_records};
/* NOLINTEND(bugprone-sizeof-expression) */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LARKSPINDLE_ABI_NODE_ABI_H_ */
