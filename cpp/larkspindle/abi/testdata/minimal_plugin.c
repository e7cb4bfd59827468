/* A node library written in plain C with only the required entries: one node type whose
 * process echoes its input. LK_TEST_VERSION overrides the interface version it announces;
 * LK_TEST_PRE_FLUSH makes it a library built before the node table's `flush` entry existed (its
 * table and the layout it announces end at `initialize`). */

#include <stdlib.h>
#include <string.h>

#include "larkspindle/abi/node_abi.h"

#ifndef LK_TEST_VERSION
#define LK_TEST_VERSION LK_NODE_PLUGIN_INTERFACE_VERSION
#endif

static void vec_release(LkByteVec* v) {
  free(v->data);
  v->data = NULL;
  v->len = v->cap = 0;
}
static uint8_t vec_grow(LkByteVec* v, uint64_t more) {
  (void)v;
  (void)more;
  return 0;
}
static void vec_shrink(LkByteVec* v) { (void)v; }
static const LkVecOwner kOwner = {1, vec_release, vec_grow, vec_shrink};

static LkString make_text(const char* s) {
  LkString out;
  size_t n = strlen(s);
  out.bytes.data = (uint8_t*)malloc(n);
  memcpy(out.bytes.data, s, n);
  out.bytes.len = out.bytes.cap = n;
  out.bytes.owner = &kOwner;
  return out;
}

/* A future that is ready on its first poll: the state is the boxed answer. */
static LkPollBytes ready_poll(void* state, const LkWakerContext* cx) {
  LkPollBytes p;
  (void)cx;
  p.tag = LK_POLL_READY;
  p.value = *(LkResultBytes*)state;
  memset(state, 0, sizeof(LkResultBytes)); /* answered once: ownership went to the caller */
  return p;
}
static void ready_release(void* state) { free(state); }

static void node_release(void* obj) { (void)obj; }
static LkString node_type(const void* self) {
  (void)self;
  return make_text("minimal_echo");
}
static LkFutureBytes node_process(const void* self, LkByteVec input) {
  LkFutureBytes f;
  LkResultBytes* r = (LkResultBytes*)calloc(1, sizeof(LkResultBytes));
  (void)self;
  r->tag = LK_RESULT_OK;
  r->payload.ok = input; /* the input vector is ours now: hand it straight back */
  f.state = r;
  f.poll = ready_poll;
  f.release = ready_release;
  return f;
}

static const LkObjectOps kNodeOps = {2, node_release, NULL, NULL, NULL};
static const LkBoxTable kNodeBox = {0xF, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_BOX], 2,
                                    node_release};
#ifdef LK_TEST_PRE_FLUSH
/* The node table as the interface laid it out before `flush`. */
typedef struct PreFlushNodeTable {
  uint64_t mask;
  const LkLayoutRecord* layout;
  const LkObjectOps* ops;
  LkString (*node_type)(const void* self);
  LkFutureBytes (*process)(const void* self, LkByteVec input);
  LkFutureBytesList (*process_multi)(const void* self, LkByteVec input);
  LkFutureU64 (*process_streaming)(const void* self, LkByteVec input, LkOutputSink sink);
  LkFutureUnit (*initialize)(const void* self, LkString session_id, LkString node_id);
} PreFlushNodeTable;

#define kRecordCount (sizeof(lk_node_abi_layout_records) / sizeof(lk_node_abi_layout_records[0]))
static LkLayoutRecord g_records[kRecordCount];
static LkLayoutCatalog g_catalog;
/* The runtime's catalogue with the node table one entry shorter, filled at the first header
 * call (the loader asks for the header under its lock). */
static const LkLayoutCatalog* pre_flush_layouts(void) {
  if (g_catalog.count == 0) {
    memcpy(g_records, lk_node_abi_layout_records, sizeof(g_records));
    g_records[LK_ABI_LAYOUT_INDEX_NODE_TABLE].field_count -= 1;
    g_records[LK_ABI_LAYOUT_INDEX_NODE_TABLE].size = sizeof(PreFlushNodeTable);
    g_catalog.records = g_records;
    g_catalog.count = kRecordCount;
  }
  return &g_catalog;
}

static const PreFlushNodeTable kNodeTable = {
    0xF, &g_records[LK_ABI_LAYOUT_INDEX_NODE_TABLE], &kNodeOps, node_type, node_process, NULL, NULL,
    NULL};
#define NODE_TABLE ((const LkFfiNodeTable*)(const void*)&kNodeTable)
#else
/* Built against an interface that ended at `process`: bits 0..3 only. */
static const LkFfiNodeTable kNodeTable = {
    0xF,          &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_NODE_TABLE],
    &kNodeOps,    node_type,
    node_process, NULL,
    NULL,         NULL,
    NULL};
#define NODE_TABLE (&kNodeTable)
#endif

static void factory_release(void* obj) { (void)obj; }
static LkResultNode factory_create(const void* self, LkString params) {
  LkResultNode r;
  (void)self;
  vec_release(&params.bytes);
  r.tag = LK_RESULT_OK;
  r.payload.ok.vtable = NODE_TABLE;
  r.payload.ok.obj = NULL;
  r.payload.ok.box = &kNodeBox;
  return r;
}
static const LkObjectOps kFactoryOps = {3, factory_release, NULL, NULL, NULL};
static const LkBoxTable kFactoryBox = {0xF, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_BOX], 3,
                                       factory_release};
static const LkFfiNodeFactoryTable kFactoryTable = {
    0x1F, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_FACTORY_TABLE], &kFactoryOps, node_type,
    factory_create};

static void list_release(LkFactoryList* l) {
  free(l->data);
  l->data = NULL;
  l->len = l->cap = 0;
}
static uint8_t list_grow(LkFactoryList* l, uint64_t more) {
  (void)l;
  (void)more;
  return 0;
}
static void list_shrink(LkFactoryList* l) { (void)l; }
static const LkFactoryListOwner kListOwner = {4, list_release, list_grow, list_shrink};

static LkFactoryList list_factories(void) {
  LkFactoryList l;
  l.data = (LkFfiNodeFactory*)malloc(sizeof(LkFfiNodeFactory));
  l.data[0].vtable = &kFactoryTable;
  l.data[0].obj = NULL;
  l.data[0].box = &kFactoryBox;
  l.len = l.cap = 1;
  l.owner = &kListOwner;
  return l;
}

static const LkObjectOps kRootOps = {5, NULL, NULL, NULL, NULL};
static const LkNodePluginTable kRoot = {
    0x7, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_PLUGIN_TABLE], &kRootOps, list_factories};

static LkRootModuleResult init(void) {
  LkRootModuleResult r;
  r.tag = LK_RESULT_OK;
  r.payload.ok = &kRoot;
  return r;
}

#ifdef LK_TEST_PRE_FLUSH
static LkPluginHeader kHeader = {LK_ABI_HEADER_MAGIC,
                                 LK_ABI_LAYER_VERSION,
                                 LK_C_ABI_INFO,
                                 LK_NODE_PLUGIN_MODULE_NAME,
                                 LK_TEST_VERSION,
                                 NULL,
                                 init};

LK_ABI_EXPORT const LkPluginHeader* lk_node_plugin_header(void) {
  kHeader.layouts = pre_flush_layouts();
  return &kHeader;
}
#else
static const LkPluginHeader kHeader = {
    LK_ABI_HEADER_MAGIC, LK_ABI_LAYER_VERSION, LK_C_ABI_INFO, LK_NODE_PLUGIN_MODULE_NAME,
    LK_TEST_VERSION,     &lk_node_abi_layouts, init};

LK_ABI_EXPORT const LkPluginHeader* lk_node_plugin_header(void) { return &kHeader; }
#endif
