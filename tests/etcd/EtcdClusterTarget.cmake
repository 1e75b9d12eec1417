# The fixture that starts, signals and stops real etcd members:
# zuv_settings_etcd_cluster. Included by the etcd tests and, when the tests
# are not built, by the benchmarks, which start their member with it too.
# Needs GoogleTest (the fixture reports through it), libcurl, OpenSSL's
# crypto library and nlohmann_json.
if(NOT TARGET zuv_settings_etcd_cluster)
  add_library(zuv_settings_etcd_cluster STATIC
    ${CMAKE_CURRENT_LIST_DIR}/EtcdCluster.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EtcdCluster.h)
  set_target_properties(zuv_settings_etcd_cluster PROPERTIES CXX_EXTENSIONS OFF)
  target_include_directories(zuv_settings_etcd_cluster PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zuv_settings_etcd_cluster
    PUBLIC ZUV::Settings
    PRIVATE zuv_settings_warnings CURL::libcurl OpenSSL::Crypto nlohmann_json::nlohmann_json
            GTest::gtest)
endif()
