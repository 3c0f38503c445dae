# Labels of the GoogleTest cases, read by ctest after the discovered tests
# (DROVANE_GTESTS holds their names):
#
#   slow     takes more than about ten seconds; its suite or test name starts
#            with "Slow"
#   cluster  starts a PostgreSQL cluster of its own (test::PrivateCluster);
#            listed below, and PrivateCluster fails a test run by ctest
#            without this label, so the list cannot fall behind
#   browser  drives headless Chromium (Debian's chromium, which
#            scripts/install installs); its suite is Dashboard
#
# `ctest -LE slow` (QUICK=1 scripts/test) leaves the slow ones out,
# `ctest -LE 'slow|cluster'` the cluster ones too.
set(drovane_cluster_tests
  Chaos.SlowKilledProcessesAndAServerCrashEndEveryTaskOnce
  Listener.ServerRestartReconnectsAndSendsConnectedAgain
  Migrate.RolePasswordReachesTheRoleIntactAndAnExistingRoleKeepsIt
  Node.SlowDatabaseThatStaysAwayKeepsTheHeartbeatTrying
  QueueOutage.TheWorkerWaitsOutTheServerAndLosesNothing
  SlowFailover.StandbyPromotedMidDrainCompletesEveryTask
  SlowFleet.TwelveServicesThroughPgBouncerRunEachTaskOnce
  SlowLoad.EverySucceededTaskIsCompletedThroughTerminationsAndCrashes)

foreach(test IN LISTS DROVANE_GTESTS)
  set(labels "")
  if(test MATCHES "(^|[./])Slow")
    list(APPEND labels slow)
  endif()
  if(test MATCHES "^Dashboard\\.")
    list(APPEND labels browser)
  endif()
  list(FIND drovane_cluster_tests "${test}" index)
  if(NOT index EQUAL -1)
    list(APPEND labels cluster)
  endif()
  string(REPLACE ";" "," label_text "${labels}")
  if(labels)
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}" ENVIRONMENT "DROVANE_TEST_LABELS=${label_text}")
  else()
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "DROVANE_TEST_LABELS=")
  endif()
endforeach()
