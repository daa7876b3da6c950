# The message decoders read peer bytes: under ASan/UBSan too.
set(T_SANITIZE_dm_msgs_test address)
