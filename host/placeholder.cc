// Placeholder so that the host library has a source until the host lands.
namespace vok_host_placeholder { int unused = 0; }
