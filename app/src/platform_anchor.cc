// Keeps the platform library non-empty while its modules are being filled in.
namespace tarnwick::platform {
int anchor() { return 0; }
}
