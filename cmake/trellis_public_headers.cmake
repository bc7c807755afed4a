# The headers of platform/common that a host program sees: what the public headers in
# include/trellis reach, and nothing of the database, transactions, REST or query
# processors. Installed below include/trellis/common; the public header check compiles
# every public header against this set alone, so a header that starts to include
# anything else fails the build.
set(TRELLIS_PUBLIC_PLATFORM_HEADERS
  api/abstract_ec_connection.h api/abstract_managers.h
  api/api_business_rule_data.h api/api_camera_data.h api/api_connection_data.h api/api_data.h
  api/api_discovery_data.h api/api_full_info_data.h api/api_globals.h api/api_layout_data.h
  api/api_media_server_data.h api/api_misc_data.h api/api_peer_data.h api/api_records.h
  api/api_resource_data.h api/api_statistics_data.h api/api_stored_file_data.h
  api/api_user_data.h api/api_videowall_data.h
  api/ec2_error_code.h api/ec2_handler.h
  concurrency/singleton.h concurrency/wm_peer_time_info.h encoding/wm_fields.h
  encoding/wm_url_encodings.h encoding/wm_value_encodings.h identity/wm_software_version.h
  identity/wm_uuid.h log/wm_log.h resource/wm_business_event_rule.h
  resource/wm_record_object.h resource/wm_resource.h resource/wm_resource_factory.h
  resource/wm_resource_objects.h resource/wm_resource_pool.h resource/wm_user_resource.h)
# The library's own public headers, in include/trellis.
set(TRELLIS_PUBLIC_HEADERS
  connection.h connection_factory.h export.h managers.h records.h resources.h trellis.h)
