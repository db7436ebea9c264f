#pragma once

namespace rzcal {

// Keeps freed large planes in the heap for reuse instead of handing them back to the system. A full-size
// 64-bit plane is about 11 MB; by default each one is mapped fresh and every page faults on first write,
// which costs more than the arithmetic on it (four times more in a virtual machine). A run converts
// hundreds of same-sized planes, so reusing their memory is nearly free. The heap's first 768 MiB are
// asked to be backed by transparent huge pages, so that first writes fault once per 2 MiB. Call once at
// start-up, before any thread starts. These are settings of glibc's allocator: the rzcal executable links
// tcmalloc, which keeps freed planes for reuse itself and ignores them; the tests keep glibc's.
void KeepLargePlanesInHeap();

}  // namespace rzcal
