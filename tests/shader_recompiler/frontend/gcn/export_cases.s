// Depth exports for the depth-export translation tests, found by the assembler's text.
exp mrtz v0, v1, v2, v3
exp mrtz off, off, off, off
exp mrtz v0, v0, v1, v1 compr
