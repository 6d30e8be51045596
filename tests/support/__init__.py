"""What every test runner shares: how QEMU is started (qemu), its monitor
and gdb stub (debug), the sample kernel's report and the hand-over checks
(report), the row command line (rows), boots under real firmware
(firmware), and the project's own constants and ELF symbols (project).
CMake puts the folder that holds this package on the runners' path."""
