// Holds the precompiled header that the other targets reuse; compiles to nothing.
