/* The movie title's SDK module: the system events and the media property store the host's
 * movie decoder calls back into, and the event waits the game makes. The movie:: library
 * itself is not here: its symbols are the game's imports, which the host answers. */
typedef struct {
    unsigned readable, writable;
    unsigned char clear_mode, ready;
} SystemEventType;
typedef struct {
    struct {
        char key[32];
        long value;
    } rows[16];
    int count;
} MediaProperty;

static long svc_create_event(unsigned* w, unsigned* r) { (void)w, (void)r; return 0; }
static long svc_wait(unsigned h, long ns) { (void)h; return ns; }
static long svc_reset(unsigned h) { (void)h; return 0; }

void _ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb(SystemEventType* e, int mode, int ipc) {
    (void)ipc;
    svc_create_event(&e->writable, &e->readable);
    e->clear_mode = (unsigned char)mode, e->ready = 1;
}
void _ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE(SystemEventType* e, unsigned h,
                                                                                                 int manage, int mode) {
    (void)manage;
    e->readable = h, e->writable = 0, e->clear_mode = (unsigned char)mode, e->ready = 1;
}
int _ZN2nn2os20TimedWaitSystemEventEPNS0_15SystemEventTypeENS_8TimeSpanE(SystemEventType* e, long ns) { return svc_wait(e->readable, ns) == 0; }
void _ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE(SystemEventType* e) { svc_reset(e->readable); }
static MediaProperty* row_of(MediaProperty* p, const char* key) { (void)key; return p; }
int _ZNK2nn5movie13MediaProperty8GetInt32EPiPKc(MediaProperty* p, int* out, const char* key) {
    *out = (int)row_of(p, key)->count;
    return 1;
}
void _ZN2nn5movie13MediaProperty8SetInt32EPKci(MediaProperty* p, const char* key, int v) { row_of(p, key)->count = v; }
void _ZN2nn5movie13MediaProperty7SetSizeEPKcm(MediaProperty* p, const char* key, unsigned long v) {
    row_of(p, key)->count = (int)v;
}
