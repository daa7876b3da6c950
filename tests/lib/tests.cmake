# The message decoders read peer bytes: under ASan/UBSan too.
set(T_SANITIZE_dm_msgs_test address)
# Threads contending on the lock wrappers: under TSan too.
set(T_SANITIZE_lock_contention_test thread)
