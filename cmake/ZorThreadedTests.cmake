# The tests that run more than one thread against shared state, by executable:
# each entry names a test executable and the GoogleTest filter that picks its
# threaded tests out. A ThreadSanitizer build (ZOR_SANITIZE_THREAD) registers
# those alone from these executables, labelled `threads`, so that the whole
# ThreadSanitizer run takes minutes, not the hours every test would.
set(ZOR_THREADED_TESTS
  # The device on its own thread, and its signal mask.
  zor_emulator_tests "DeviceThread.*"
  zor_loader_peripheral_tests "Autoloader.OnADeviceThread*"
  # Transport memory zero-filled on a thread of its own while the load waits.
  zor_loader_tests "TransportMemory.*"
  # Register accesses to shared memory, and the mask of the calling thread.
  zor_driver_bring_up_tests "LinuxPlatform.*"
  # A stop from another thread ends the waits of the device's.
  zor_device_access_tests "StoppablePlatform.*"
  # Signals, Ctrl-C, and zor run's in-process device thread. zor-emulate's
  # preloaded node cannot run under ThreadSanitizer (README.md, "Threads under
  # ThreadSanitizer"): the runs through it are left out, and the concurrent
  # runtimes below reach registers as that node shows them instead.
  zor_stop_on_signals_tests "*"
  # A second Ctrl-C ends zor with device threads that finished unjoined, which
  # ThreadSanitizer reports as leaked at the exit it intercepts: that run is
  # left out too.
  zor_run_command_tests "*-RunCommand.RunsEachSampleCallOnTheEmulatedDeviceInBothModes:RunCommand.UnderZorEmulate*:RunCommand.TheHostsAndTheDevicesTracesMergeIntoOneTimeline:RunCommand.ASecondSignalQuitsAtOnce*"
  # Several devices' threads appending to one trace file, and the progress rows
  # they redraw together.
  zor_run_observer_tests "TraceFile.DevicesOnThreads*:ProgressBoard.*"
  # Several reads, one read (and its file) on several threads, several
  # runtimes each on its own device, at once; and a load's memory filled while
  # the package is read.
  zor_package_tests "*Concurrent*:ReadThreads.*:DescriptorSource.*"
  zor_runtime_tests "*Concurrent*"
  zor_runtime_load_tests "RuntimeLoadPrepared.*"
  # The Python module's hand-off to its device thread, from several threads.
  zor_python_worker_tests "*"
  # The serving queue with a worker thread per device, and requests from many threads.
  zor_serve_dispatcher_tests "*")

# The GoogleTest filter of `executable`'s threaded tests in `out`, or empty.
function(zor_threaded_test_filter executable out)
  list(FIND ZOR_THREADED_TESTS ${executable} at)
  set(filter "")
  if(NOT at EQUAL -1)
    math(EXPR at "${at} + 1")
    list(GET ZOR_THREADED_TESTS ${at} filter)
  endif()
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()
