// Linked into every executable of the address-sanitizer build. The leak checker runs at exit,
// after the Vulkan loader has closed the driver and the layers it opened; a module that is gone
// cannot be symbolized, and its reports could be neither read nor told apart. Closing a module
// here keeps it loaded, so every report names the module and function it came from.
extern "C" int dlclose(void*) {
    return 0;
}
