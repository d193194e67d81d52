// The process's memory, as the allocator holds it.
//
//   big.clear();                 // a large structure made of many small blocks is gone
//   memory::ReturnFreePages();   // its pages go back to the system instead of staying
//                                // resident until reused
#pragma once

namespace fen::memory {

// Gives the free pages the allocator keeps (inside its heap as well as at its end) back to
// the operating system. Worth calling after freeing much memory that later allocations
// would not reuse in place (a large contiguous block cannot fill scattered holes). Does
// nothing where the allocator offers no such call.
void ReturnFreePages();

}  // namespace fen::memory
