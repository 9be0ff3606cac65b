# trevanolix on a device: included from the device's BoardConfig.mk, with the path of this
# repository in the device tree, e.g.
#     include vendor/acme/trevanolix/trevanolix.mk
# and trevanolix (and optionally trevanolix-report) in the product's PRODUCT_PACKAGES.
TREVANOLIX_PATH := $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))

# The vendor defaults of the daemon's settings, appended to /vendor/build.prop.
TARGET_VENDOR_PROP += $(TREVANOLIX_PATH)/trevanolix.prop

# The daemon's SELinux policy.
BOARD_VENDOR_SEPOLICY_DIRS += $(TREVANOLIX_PATH)/sepolicy
